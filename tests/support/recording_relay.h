// A relay for one connection to a loopback port that records what the client sent, as it
// crossed the wire (TLS records and all); closeClient() drops the client's side on demand.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace tallyhawk::test {

class RecordingRelay {
  public:
    // sourceAddress: the IPv4 loopback address the relay connects from (another than the
    // server's, and the server no longer sees a client of its own host).
    explicit RecordingRelay(int upstreamPort, const std::string& sourceAddress = "");
    ~RecordingRelay();
    RecordingRelay(const RecordingRelay&) = delete;
    RecordingRelay& operator=(const RecordingRelay&) = delete;

    int port() const { return port_; }
    std::string fromClient();
    void closeClient() { closeClient_ = true; }

  private:
    void run();
    void pump(int& client, int server);

    int upstreamPort_;
    std::string sourceAddress_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closeClient_{false};
    std::mutex mutex_;
    std::string fromClient_;
    std::thread thread_;
};

}  // namespace tallyhawk::test
