#include "test_certificates.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "temp_dir.h"

namespace tallyhawk::test {

const TestCertificates& testCertificates() {
    static std::unique_ptr<TempDir> dir;
    static TestCertificates certs;
    static std::once_flag once;
    std::call_once(once, [] {
        dir = std::make_unique<TempDir>();
        const auto script = std::filesystem::path(__FILE__).parent_path() / "make-test-certs.sh";
        const std::string err = dir->file("certs.err");
        const std::string cmd =
            "'" + script.string() + "' '" + dir->file("certs") + "' 2>'" + err + "' >/dev/null";
        if (std::system(cmd.c_str()) != 0) {
            throw std::runtime_error("cannot make test certificates:\n" + readFile(err));
        }
        auto file = [](const char* name) { return dir->file(std::string("certs/") + name); };
        certs = {file("ca.pem"),         file("server.key"),  file("good.pem"),
                 file("wrong-name.pem"), file("expired.pem"), file("unknown-ca.pem")};
    });
    return certs;
}

}  // namespace tallyhawk::test
