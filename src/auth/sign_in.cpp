#include "auth/sign_in.h"

#include <utility>

#include "auth/token_endpoint.h"

namespace tallyhawk {

namespace {

// A provider's error code as it may be shown: printable ASCII, short.
std::string shownCode(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c > 0x20 && c < 0x7F && out.size() < 64) {
            out += c;
        }
    }
    return out.empty() ? "no code" : out;
}

}  // namespace

SignIn::SignIn(OAuthClient client, std::string loginHint)
    : client_(std::move(client)), loginHint_(std::move(loginHint)) {}

bool SignIn::start(std::string* why) {
    auto fail = [&](const char* text) {
        if (why) {
            *why = text;
        }
        return false;
    };
    const OAuthProvider& p = client_.provider;
    if (p.authorizeUrl.rfind("https://", 0) != 0 || p.tokenUrl.rfind("https://", 0) != 0) {
        return fail("the provider's sign-in and token addresses must be https:// addresses");
    }
    if (client_.clientId.empty()) {
        return fail("no client id is set for this provider");
    }
    if (!signInCrypto(why)) {
        return false;
    }
    pkce_ = makePkce();
    state_ = randomText(16);
    if (pkce_.challenge.empty() || state_.empty()) {
        return fail("no random numbers to be had");
    }
    if (!redirect_.listen(why)) {
        return false;
    }
    std::string url = p.authorizeUrl;
    url += url.find('?') == std::string::npos ? '?' : '&';
    auto add = [&url](const std::string& name, const std::string& value, bool first = false) {
        if (!first) {
            url += '&';
        }
        url += name + '=' + formEncode(value);
    };
    add("response_type", "code", true);
    add("client_id", client_.clientId);
    add("redirect_uri", redirect_.redirectUri());
    add("scope", scopeText(p));
    add("state", state_);
    add("code_challenge", pkce_.challenge);
    add("code_challenge_method", "S256");
    if (!loginHint_.empty()) {
        add("login_hint", loginHint_);
    }
    for (const auto& [name, value] : p.authorizeExtras) {
        add(name, value);
    }
    pageUrl_ = std::move(url);
    return true;
}

SignInResult SignIn::finish(int timeoutMs) {
    SignInResult r;
    auto cancelled = [this] { return abandoned_.load(); };
    LoopbackRedirect::Result back = redirect_.wait(state_, timeoutMs, cancelled);
    redirect_.close();
    using Back = LoopbackRedirect::Result::Outcome;
    switch (back.outcome) {
    case Back::Code: break;
    case Back::Cancelled:
        r.outcome = SignInResult::Outcome::Abandoned;
        r.reason = "sign-in abandoned";
        return r;
    case Back::TimedOut:
        r.outcome = SignInResult::Outcome::TimedOut;
        r.reason = "the browser did not come back in time";
        return r;
    case Back::Denied:
        r.outcome = SignInResult::Outcome::Denied;
        r.reason = "the provider refused the sign-in: " + shownCode(back.error);
        return r;
    case Back::Failed:
        r.outcome = SignInResult::Outcome::Failed;
        r.reason = "the browser's answer could not be taken";
        return r;
    }
    TokenWait wait;
    wait.cancelled = cancelled;
    TokenReply reply = redeemCode(client_, back.code, pkce_.verifier, redirect_.redirectUri(), wait);
    if (reply.outcome == TokenReply::Outcome::Cancelled) {
        r.outcome = SignInResult::Outcome::Abandoned;
        r.reason = "sign-in abandoned";
        return r;
    }
    if (reply.outcome != TokenReply::Outcome::Ok) {
        r.outcome = SignInResult::Outcome::Failed;
        r.reason = std::move(reply.reason);
        return r;
    }
    if (reply.refreshToken.empty()) {
        r.outcome = SignInResult::Outcome::Failed;
        r.reason = "the provider gave no refresh token (offline access not granted)";
        return r;
    }
    r.outcome = SignInResult::Outcome::SignedIn;
    r.refreshToken = std::move(reply.refreshToken);
    r.accessToken = std::move(reply.accessToken);
    r.expiresIn = reply.expiresIn;
    return r;
}

}  // namespace tallyhawk
