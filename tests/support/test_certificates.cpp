#include "test_certificates.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "temp_dir.h"

namespace tallyhawk::test {

namespace fs = std::filesystem;

namespace {

std::string quote(const std::string& s) {
    return "'" + s + "'";  // our own paths: no quotes inside
}

// Beside the test binary, named after the script's text, so that every test process of the
// binary shares one set and a changed script makes a new one.
fs::path cacheDir(const fs::path& script) {
    const std::size_t key = std::hash<std::string>{}(readFile(script.string()));
    return fs::read_symlink("/proc/self/exe").parent_path() /
           ("test-certificates-" + std::to_string(key));
}

}  // namespace

const TestCertificates& testCertificates() {
    static TestCertificates certs;
    static std::once_flag once;
    std::call_once(once, [] {
        const fs::path script = fs::path(__FILE__).parent_path() / "make-test-certs.sh";
        const fs::path dir = cacheDir(script);
        if (!fs::exists(dir / "done")) {
            // Made aside and renamed into place: parallel test processes never see half a set.
            const fs::path fresh = dir.string() + ".tmp" + std::to_string(getpid());
            const std::string err = fresh.string() + ".err";
            const std::string cmd = quote(script.string()) + " " + quote(fresh.string()) + " 2>" +
                                    quote(err) + " >/dev/null";
            if (std::system(cmd.c_str()) != 0) {
                std::string log = readFile(err);
                fs::remove_all(fresh);
                fs::remove(err);
                throw std::runtime_error("cannot make test certificates:\n" + log);
            }
            fs::remove(err);
            writeFile((fresh / "done").string(), "");
            std::error_code ec;
            fs::rename(fresh, dir, ec);
            if (ec) {
                fs::remove_all(fresh);  // another process was first
            }
        }
        auto file = [&](const char* name) { return (dir / name).string(); };
        certs = {file("ca.pem"),          file("server.key"),       file("good.pem"),
                 file("wrong-name.pem"),  file("expired.pem"),      file("unknown-ca.pem"),
                 file("self-signed.pem"), file("self-signed-2.pem")};
    });
    return certs;
}

std::string fingerprintOf(const std::string& pem) {
    const std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in " + quote(pem);
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) {
            out += buf;
        }
        pclose(p);
    }
    const auto eq = out.find('=');
    return eq == std::string::npos ? std::string() : out.substr(eq + 1, 95);
}

TlsServers::TlsServers(const std::vector<DovecotServer::User>& users)
    : good(users, DovecotServer::Tls{testCertificates().good, testCertificates().keyFile}),
      wrongName(users,
                DovecotServer::Tls{testCertificates().wrongName, testCertificates().keyFile}),
      expired(users, DovecotServer::Tls{testCertificates().expired, testCertificates().keyFile}),
      unknownCa(users,
                DovecotServer::Tls{testCertificates().unknownCa, testCertificates().keyFile}) {}

}  // namespace tallyhawk::test
