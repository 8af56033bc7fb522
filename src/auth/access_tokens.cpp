#include "auth/access_tokens.h"

#include <chrono>
#include <utility>

namespace tallyhawk {

namespace {

// An access token whose lifetime the endpoint did not tell is taken to last this long.
constexpr std::int64_t kAssumedLifetimeS = 3600;

}  // namespace

AccessTokens::AccessTokens(OAuthClient client, SecretText refreshToken,
                           std::function<void(const SecretText&)> onNewRefreshToken)
    : client_(std::move(client)),
      onNewRefreshToken_(std::move(onNewRefreshToken)),
      refresh_(std::move(refreshToken)),
      signInNeeded_(refresh_.empty()) {}

std::int64_t AccessTokens::now() const {
    if (clock_) {
        return clock_();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

AccessTokens::Grant AccessTokens::grant(bool renew, const TokenWait& wait) {
    Grant g;
    auto held = [&](bool allowHeld) {
        std::lock_guard lock(mutex_);
        if (signInNeeded_) {
            g.outcome = Grant::Outcome::SignInNeeded;
            g.reason = "sign-in needed";
            return true;
        }
        if (allowHeld && !access_.empty() && expiresAtMs_ - now() > kRenewBeforeMs) {
            g.outcome = Grant::Outcome::Ok;
            g.token = access_;
            return true;
        }
        return false;
    };
    if (held(!renew)) {
        return g;
    }
    std::unique_lock renewing(renewing_);
    SecretText used;
    {
        std::lock_guard lock(mutex_);
        // Another thread may have renewed while this one waited; a renew asked for because
        // the server refused a token is still owed when that token is the one held.
        if (!renew && !signInNeeded_ && !access_.empty() && expiresAtMs_ - now() > kRenewBeforeMs) {
            g.outcome = Grant::Outcome::Ok;
            g.token = access_;
            return g;
        }
        if (signInNeeded_) {
            g.outcome = Grant::Outcome::SignInNeeded;
            g.reason = "sign-in needed";
            return g;
        }
        used = refresh_;
    }
    TokenReply reply = refreshAccess(client_, used, wait);
    SecretText newRefresh;
    bool refused = false;
    {
        std::lock_guard lock(mutex_);
        ++renewals_;
        switch (reply.outcome) {
        case TokenReply::Outcome::Ok:
            access_ = reply.accessToken;
            expiresAtMs_ = now() + 1000 * (reply.expiresIn > 0 ? reply.expiresIn : kAssumedLifetimeS);
            if (!reply.refreshToken.empty() && !(reply.refreshToken == refresh_)) {
                refresh_ = reply.refreshToken;
                newRefresh = reply.refreshToken;
            }
            g.outcome = Grant::Outcome::Ok;
            g.token = std::move(reply.accessToken);
            break;
        case TokenReply::Outcome::Refused:
            signInNeeded_ = true;
            refused = true;
            access_ = SecretText();
            g.outcome = Grant::Outcome::SignInNeeded;
            g.reason = "sign-in needed";
            break;
        case TokenReply::Outcome::Cancelled:
            g.outcome = Grant::Outcome::Cancelled;
            g.reason = std::move(reply.reason);
            break;
        case TokenReply::Outcome::Failed:
            g.outcome = Grant::Outcome::Failed;
            g.reason = std::move(reply.reason);
            break;
        }
    }
    renewing.unlock();
    if ((refused || !newRefresh.empty()) && onNewRefreshToken_) {
        onNewRefreshToken_(newRefresh);  // empty after a refusal
    }
    return g;
}

BearerTokens::Got AccessTokens::accessToken(bool renew, const std::function<bool()>& cancelled,
                                             SecretText& token, std::string& why) {
    TokenWait wait;
    wait.timeoutMs = kVisitRenewalMs;
    wait.cancelled = cancelled;
    Grant g = grant(renew, wait);
    why = std::move(g.reason);
    token = std::move(g.token);
    switch (g.outcome) {
        case Grant::Outcome::Ok: return Got::Ok;
        case Grant::Outcome::SignInNeeded: return Got::SignInNeeded;
        case Grant::Outcome::Cancelled: return Got::Cancelled;
        case Grant::Outcome::Failed: break;
    }
    return Got::Failed;
}

void AccessTokens::signedIn(SecretText refreshToken, SecretText accessToken,
                            std::int64_t expiresIn) {
    std::lock_guard lock(mutex_);
    refresh_ = std::move(refreshToken);
    access_ = std::move(accessToken);
    expiresAtMs_ = access_.empty() ? 0
                                   : now() + 1000 * (expiresIn > 0 ? expiresIn : kAssumedLifetimeS);
    signInNeeded_ = refresh_.empty();
}

void AccessTokens::forget() {
    std::lock_guard lock(mutex_);
    access_ = SecretText();
    expiresAtMs_ = 0;
}

bool AccessTokens::signInNeeded() const {
    std::lock_guard lock(mutex_);
    return signInNeeded_;
}

SecretText AccessTokens::refreshToken() const {
    std::lock_guard lock(mutex_);
    return signInNeeded_ ? SecretText() : refresh_;
}

void AccessTokens::setClockForTesting(std::function<std::int64_t()> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

int AccessTokens::renewalsForTesting() const {
    std::lock_guard lock(mutex_);
    return renewals_;
}

}  // namespace tallyhawk
