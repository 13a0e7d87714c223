// SPDX-License-Identifier: Apache-2.0
// Manifest processing: decrypts every marked value of a rendered manifest stream.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "environment.hpp"
#include "error.hpp"
#include "yaml/yaml.hpp"

namespace decrypt {

// The threads that decryption may use: the CPUs the process may run on (cpus), capped by the
// environment variable TESSERMOOR_THREADS when it holds a positive whole number (1 keeps all
// work on the calling thread), and by the work the stream holds. Both are asked only when the
// stream holds enough values to share, or (Overlapped) has grown large enough; without them,
// everything runs on the calling thread.
struct Threads {
    std::function<unsigned()> cpus;
    EnvLookup lookupEnv;
};
inline constexpr std::string_view kThreadsVariable = "TESSERMOOR_THREADS";

// The threads that the CPUs and TESSERMOOR_THREADS allow, whatever the work; at least 1.
unsigned threadsAllowed(const Threads& threads);

// The output as pieces to be written one after another: a large value is a piece of its own,
// handed over rather than copied into the text around it, and a document passed through is
// bytes of the stream, borrowed rather than copied.
using yaml::Piece;
using yaml::Pieces;

// The stream with every encrypted value decrypted, or the first failure (in stream order, then
// walk order; the same on any number of threads). A stream without the marker, raw or wrapped
// in base64 (hasMarker), comes back unchanged and the key text is not parsed. The pieces may
// borrow the stream's bytes: the stream must outlive them, where it stands (not moved).
Result<Pieces> ProcessManifests(std::string_view stream, std::string_view keyText, const Threads& threads = {});

// ProcessManifests begun while the stream is still being read. Told of the stream as it
// grows, it hands each document to the workers as soon as the separator line behind it has
// arrived, once the values seen so far fill two threads (and the key text then parses);
// until then it only counts them. finish() gives exactly what ProcessManifests(stream,
// keyText, threads) gives: in stream order the same first failure, checked against the
// whole stream's limits only once it is all read; a run that runs out of memory on threads
// gives way to the run on one thread. The key text must outlive it.
class Overlapped {
public:
    Overlapped(std::string_view keyText, const Threads& threads);
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
    // Stops the work begun, if any (a read that failed never comes to finish()).
    ~Overlapped();

    // The stream read so far: it begins with the bytes given before, at the same place.
    void grew(std::string_view soFar);
    // The bytes given so far are about to move: what was begun is dropped, and finish()
    // processes the stream after the read.
    void stop() noexcept;
    // The whole stream, as read, once the read has ended without failure. Its pieces may
    // borrow the stream's bytes, as ProcessManifests's do.
    Result<Pieces> finish(std::string_view stream);
    // For tests: whether documents went to the workers while the stream was read.
    bool begun() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The failure of a run that would need more memory than it may have: its written documents
// together would pass 16 times the stream plus 1 MiB. It ends the run as running out of memory
// does ("error: out of memory"), on any number of threads and under any memory limit.
inline constexpr std::string_view kOutOfMemory = "out of memory";
bool outOfMemory(const Error& error);

// True when the marker "AGE-ENC:" occurs anywhere in the text, or its base64 (a value that a
// chart wrapped in base64) at any of the three places a marker can stand in the encoded text,
// also where the base64 is folded: line feeds, carriage returns, blanks, tabs and the escapes
// \n and \r are skipped between its characters. One pass over the text.
bool hasMarker(std::string_view text);

}  // namespace decrypt
