#include "auth/token_endpoint.h"

#include <curl/curl.h>

#include "auth/curl_library.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "auth/json_fields.h"
#include "net/tls.h"

namespace tallyhawk {

namespace {

constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
constexpr long kConnectTimeoutMs = 15'000;

struct Transfer {
    SecretText answer;
    std::string scratch;  // the answer as it comes; wiped when done
    bool tooLong = false;
    const TokenWait* wait = nullptr;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t.scratch.size() + n > kMaxAnswerBytes) {
        t.tooLong = true;
        return 0;  // ends the transfer
    }
    if (t.scratch.capacity() < kMaxAnswerBytes) {
        t.scratch.reserve(kMaxAnswerBytes);  // no reallocation leaves a copy behind
    }
    t.scratch.append(data, n);
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& t = *static_cast<Transfer*>(user);
    return t.wait->cancelled && t.wait->cancelled() ? 1 : 0;
}

bool sameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::int64_t seconds(const std::string& text) {
    std::int64_t v = 0;
    std::size_t i = 0;
    for (; i < text.size() && i < 12 && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        v = v * 10 + (text[i] - '0');
    }
    return i == text.size() ? v : 0;
}

TokenReply failed(std::string reason, std::string error = {}) {
    TokenReply r;
    r.outcome = TokenReply::Outcome::Failed;
    r.reason = std::move(reason);
    r.error = std::move(error);
    return r;
}

// Only what a token endpoint's error code can hold (RFC 6749: printable ASCII, no quote or
// backslash), so that nothing else of the answer reaches a reason.
std::string errorCode(const std::string& text) {
    if (text.empty() || text.size() > 64) {
        return {};
    }
    for (char c : text) {
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
            return {};
        }
    }
    return text;
}

TokenReply post(const OAuthClient& client, SecretText form, const TokenWait& wait) {
    if (client.provider.tokenUrl.rfind("https://", 0) != 0) {
        return failed("the token endpoint is not an https:// address");
    }
    std::string why;
    if (!loadCurl(&why)) {
        return failed(std::move(why));
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        return failed("token endpoint: out of memory");
    }
    Transfer t;
    t.wait = &wait;
    const std::string caFile = trustAnchors();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept: application/json");
    headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(curl, CURLOPT_URL, client.provider.tokenUrl.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
#else
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Tallyhawk");
    // Points at the form without a copy, so that no copy of the secrets in it is left behind.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.str().c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(wait.timeoutMs));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     std::min<long>(kConnectTimeoutMs, static_cast<long>(wait.timeoutMs)));

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    t.answer = SecretText(std::move(t.scratch));
    wipe(t.scratch);

    if (code == CURLE_ABORTED_BY_CALLBACK) {
        TokenReply r;
        r.outcome = TokenReply::Outcome::Cancelled;
        r.reason = "cancelled";
        return r;
    }
    if (t.tooLong) {
        return failed("token endpoint: answer too long");
    }
    if (code != CURLE_OK) {
        return failed(std::string("token endpoint: ") + curl_easy_strerror(code));
    }
    const std::optional<JsonFields> json = JsonFields::parse(t.answer.str());
    if (status != 200) {
        const std::string error = json ? errorCode(json->text("error")) : std::string();
        std::string reason = "token endpoint refused: ";
        reason += error.empty() ? "HTTP " + std::to_string(status) : error;
        if (error == "invalid_grant") {
            TokenReply r = failed(std::move(reason), error);
            r.outcome = TokenReply::Outcome::Refused;
            return r;
        }
        return failed(std::move(reason), error);
    }
    if (!json) {
        return failed("token endpoint: the answer is not JSON");
    }
    const SecretText* access = json->find("access_token");
    const std::string type = json->text("token_type");
    if (!access || access->empty()) {
        return failed("token endpoint: no access token in the answer");
    }
    if (!sameText(type, "Bearer")) {
        return failed("token endpoint: the token is not a bearer token");
    }
    TokenReply r;
    r.outcome = TokenReply::Outcome::Ok;
    r.accessToken = *access;
    if (const SecretText* refresh = json->find("refresh_token")) {
        r.refreshToken = *refresh;
    }
    r.expiresIn = seconds(json->text("expires_in"));
    return r;
}

void addField(std::string& form, const char* name, const std::string& value) {
    if (!form.empty()) {
        form += '&';
    }
    form += name;
    form += '=';
    std::string encoded = formEncode(value);
    form += encoded;
    wipe(encoded);
}

void addClient(std::string& form, const OAuthClient& client) {
    addField(form, "client_id", client.clientId);
    if (!client.clientSecret.empty()) {
        addField(form, "client_secret", client.clientSecret);
    }
}

}  // namespace

std::string formEncode(const std::string& value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

TokenReply redeemCode(const OAuthClient& client, const SecretText& code,
                      const SecretText& verifier, const std::string& redirectUri,
                      const TokenWait& wait) {
    std::string form;
    form.reserve(1024 + 3 * (code.size() + verifier.size() + client.clientSecret.size()));
    addField(form, "grant_type", "authorization_code");
    addField(form, "code", code);
    addField(form, "redirect_uri", redirectUri);
    addField(form, "code_verifier", verifier);
    addClient(form, client);
    return post(client, SecretText(std::move(form)), wait);
}

TokenReply refreshAccess(const OAuthClient& client, const SecretText& refreshToken,
                         const TokenWait& wait) {
    std::string form;
    form.reserve(1024 + 3 * (refreshToken.size() + client.clientSecret.size()));
    addField(form, "grant_type", "refresh_token");
    addField(form, "refresh_token", refreshToken);
    const std::string scope = scopeText(client.provider);
    if (!scope.empty()) {
        addField(form, "scope", scope);
    }
    addClient(form, client);
    return post(client, SecretText(std::move(form)), wait);
}

}  // namespace tallyhawk
