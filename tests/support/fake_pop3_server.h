// A scripted peer for byte-exact cases no real server produces; it speaks in lines, so it
// plays POP3 and IMAP servers alike. It listens on an ephemeral loopback port, accepts one
// connection in its own thread and plays its script; everything the client sends is recorded.
// When the script runs out it goes on reading (and recording) until the client closes. With
// thenServe it takes one more connection for each script given, one after the other.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_sockets.h"

namespace tallyhawk::test {

class FakePop3Server {
  public:
    struct Step {
        enum class Kind { Send, ReadLine, Close, Abort, Silent, Drip, Repeat };
        Kind kind;
        std::string bytes;
        int delayMs = 0;
        std::size_t times = 0;
    };
    // Sends the bytes as they are.
    static Step send(std::string bytes);
    // Waits for one line from the client (up to and including LF) and records it.
    static Step readLine();
    // Ends the server's side (FIN); the client's later bytes are still recorded.
    static Step close();
    // Drops the connection at once (RST); the session is over.
    static Step abort();
    // Says nothing for ms milliseconds (the client's bytes are recorded meanwhile).
    static Step silent(int ms);
    // Sends the bytes one at a time with a pause of delayMs before each.
    static Step drip(std::string bytes, int delayMs);
    // Sends chunk times times; times 0 means until the client closes.
    static Step repeat(std::string chunk, std::size_t times = 0);

    explicit FakePop3Server(std::vector<Step> script, bool ipv6 = false);
    // On a given IPv4 loopback address and port (for the default port 110: 127.0.0.N with an
    // N of the test's own keeps parallel tests apart). Throws when it cannot listen there.
    FakePop3Server(std::vector<Step> script, const std::string& ipv4Address, int port);
    ~FakePop3Server();
    FakePop3Server(const FakePop3Server&) = delete;
    FakePop3Server& operator=(const FakePop3Server&) = delete;

    int port() const { return port_; }
    std::string hostPort() const;

    // The script of the next connection, once the one before has ended.
    void thenServe(std::vector<Step> script);

    // Waits until the session is over (up to timeoutMs; false when it is not), so that
    // received() and lines() are complete.
    bool waitDone(int timeoutMs = 10'000);
    // Every byte the client sent so far, and the lines read by readLine steps (with their
    // line ends). Both wait for the session's end first, as waitDone does.
    std::string received(int timeoutMs = 10'000);
    std::vector<std::string> lines(int timeoutMs = 10'000);
    // Number of connections accepted.
    int connections() const { return connections_.load(); }

  private:
    void listenOn(const std::string& address, int port);
    void run();
    void session(TestSocket fd);
    bool sendAll(TestSocket fd, const char* data, std::size_t size);
    int readSome(TestSocket fd, int timeoutMs);  // >0 bytes, 0 EOF/error, -1 nothing in time
    bool stopping() const { return stop_.load(); }

    std::vector<Step> script_;
    std::vector<std::vector<Step>> next_;  // under mutex_
    bool ipv6_;
    std::string address_;
    TestSocket listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::condition_variable doneCv_;
    bool done_ = false;
    std::string received_;
    std::string pending_;  // received, not yet taken by a readLine step
    std::vector<std::string> lines_;
    std::thread thread_;
};

}  // namespace tallyhawk::test
