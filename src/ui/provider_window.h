// The custom provider's fields (Form_Provider): its sign-in page, token endpoint and scope, and
// the client the user registered with it, typed in before a sign-in with it. They live in the
// configuration's section "OAuth2" ("CustomAuthorizeUrl", "CustomTokenUrl", "CustomScope",
// "CustomClientId", "CustomClientSecret"), where configuredClient reads them.
#pragma once

#include <string>

class QWidget;

namespace tallyhawk {

struct CustomProviderFields {
    std::string authorizeUrl;
    std::string tokenUrl;
    std::string scope;  // scopes separated by blanks
    std::string clientId;
    std::string clientSecret;  // "" when the provider wants none
    bool operator==(const CustomProviderFields&) const = default;
};

CustomProviderFields readCustomProvider(const std::string& iniFile);
// All of them at once, the rest of the file as it was; an empty secret leaves no key behind.
// False when the file could not be written (or a value is no single line).
bool writeCustomProvider(const CustomProviderFields& fields, const std::string& iniFile);

// What keeps the fields from a sign-in, for people ("" when nothing does): both addresses must
// be https:// addresses with a host, and the scope and the client id must be there.
std::string customProviderProblem(const CustomProviderFields& fields);

// The window, filled with fields; true with the fields as typed (trimmed, and without a problem)
// when the user pressed OK, false when the user cancelled or closed it.
bool PROVIDERFIELDS(QWidget* parent, CustomProviderFields& fields);

}  // namespace tallyhawk
