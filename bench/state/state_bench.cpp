// Writes and reads the state file of ACCOUNTS POP3 accounts of MESSAGES messages each, as the
// program does (encoded, replaced atomically and flushed to disk; read whole and decoded), ROUNDS
// times, and prints its size and the median times in microseconds:
//   state_bench FILE ACCOUNTS MESSAGES ROUNDS
//   -> "size BYTES", "write US", "read US"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "check/state_file.h"
#include "config/atomic_file.h"

using namespace tallyhawk;

namespace {

long long median(std::vector<long long> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long long since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 t)
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s FILE ACCOUNTS MESSAGES ROUNDS\n", argv[0]);
        return 2;
    }
    const std::string file = argv[1];
    const int accounts = std::atoi(argv[2]);
    const int messages = std::atoi(argv[3]);
    const int rounds = std::atoi(argv[4]);

    // Unique ids as a POP3 server gives them, each kept as the pass keeps it.
    std::vector<RememberedMailbox> records;
    for (int a = 1; a <= accounts; ++a) {
        RememberedMailbox r;
        r.key = "pop3s://pop.example.org\nuser" + std::to_string(a) + "@example.org";
        r.known = true;
        r.seen.messages = static_cast<std::size_t>(messages);
        r.seen.haveIds = true;
        for (int i = 1; i <= messages; ++i) {
            r.seen.ids.push_back(
                uniqueIdDigest("00" + std::to_string(a) + "a5f" + std::to_string(i) + "6573c1"));
        }
        std::sort(r.seen.ids.begin(), r.seen.ids.end());
        records.push_back(std::move(r));
    }

    std::vector<long long> writes;
    std::vector<long long> reads;
    std::size_t size = 0;
    for (int round = 0; round < rounds; ++round) {
        auto t = std::chrono::steady_clock::now();
        const std::string bytes = encodeState(records);
        if (!writeFileAtomically(file, bytes)) {
            std::fprintf(stderr, "cannot write %s\n", file.c_str());
            return 1;
        }
        writes.push_back(since(t));
        size = bytes.size();

        t = std::chrono::steady_clock::now();
        std::string back;
        std::vector<RememberedMailbox> decoded;
        std::string why;
        if (!readWholeFile(file, back) || !decodeState(back, decoded, why) ||
            decoded.size() != records.size()) {
            std::fprintf(stderr, "cannot read %s back: %s\n", file.c_str(), why.c_str());
            return 1;
        }
        reads.push_back(since(t));
    }
    std::printf("size %zu\nwrite %lld\nread %lld\n", size, median(writes), median(reads));
    return 0;
}
