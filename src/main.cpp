// SPDX-License-Identifier: Apache-2.0
// helm-tessermoor: a Helm post-renderer that decrypts "AGE-ENC:" values in rendered manifests.
#include <array>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decrypt/decrypt.hpp"
#include "flags/flags.hpp"
#include "keyloader/keyloader.hpp"
#include "platform/platform.hpp"
#include "secret/secret.hpp"

namespace {

#ifdef TESSERMOOR_VERSION
constexpr std::string_view version = TESSERMOOR_VERSION;
#else
constexpr std::string_view version = "dev";
#endif

constexpr std::array<flags::Flag, 2> kFlags = {{
    {"key-file", flags::Kind::Text, "Path to AGE private key file"},
    {"version", flags::Kind::Bool, "Print version and exit"},
}};

constexpr std::string_view kUsageScreen =
    "\n"
    "A Helm post-renderer that decrypts AGE-encrypted values in rendered manifests.\n"
    "Encrypted values are identified by the AGE-ENC: prefix.\n"
    "\n"
    "Usage as post-renderer:\n"
    "  helm install <name> <chart> --post-renderer helm-tessermoor\n"
    "  helm upgrade <name> <chart> --install --post-renderer helm-tessermoor\n"
    "\n"
    "With a key file (Helm 3.7+ supports --post-renderer-args):\n"
    "  helm install <name> <chart> \\\n"
    "       --post-renderer helm-tessermoor \\\n"
    "       --post-renderer-args \"--key-file=/path/to/age.key\"\n"
    "\n"
    "Key loading priority (first match wins):\n"
    "  1. --key-file <path>          Flag: path to AGE private key file\n"
    "  2. VINTHARROW_AGE_KEY_FILE     Env var: path to AGE private key file\n"
    "  3. VINTHARROW_AGE_KEY          Env var: raw AGE private key string\n"
    "  4. System keychain             Set by 'vintharrow configure'\n"
    "\n"
    "Flags:\n";

// Input read so far, kept where an allocation failure can still pass it through.
struct Run {
    platform::Buffer input;
    bool inputRead = false;
    bool plugin = false;  // run by Helm as a plugin (HELM_PLUGIN_NAME)
};

// The message of a failed run. Helm 4 captures a plugin's standard error and never shows it,
// so under Helm every failure (status 1, and a rejected command line, status 2) is also told
// to the terminal, if any.
void reportFailure(const Run& state, std::string_view message) {
    platform::writeStderr(message);
    if (state.plugin) platform::writeTerminal(message);
}

// A run whose result could not be written has failed, whatever came before.
int finish(const Run& state, const Result<void>& written) {
    if (written) return 0;
    reportFailure(state, "error: writing stdout: " + written.error().message() + "\n");
    return 1;
}

// The pieces as views, a batch at a time from the stack, so that writing them allocates
// nothing. They may borrow the input's bytes, which stay where they are until the process ends.
Result<void> writePieces(const decrypt::Pieces& pieces) {
    std::array<std::string_view, 256> views;
    for (std::size_t at = 0; at < pieces.size();) {
        std::size_t n = 0;
        for (; n < views.size() && at < pieces.size(); ++n, ++at) views[n] = pieces[at].view();
        if (Result<void> written = platform::writeStdout(std::span<const std::string_view>(views.data(), n)); !written) {
            return written;
        }
    }
    return {};
}

// The screen goes to standard output; the flag listing after it goes to standard error.
int printUsage(const Run& state) {
    std::string screen = "helm-tessermoor ";
    screen.append(version).append("\n");
    screen.append(kUsageScreen);
    Result<void> written = platform::writeStdout(screen);
    platform::writeStderr(flags::listing(kFlags));
    return finish(state, written);
}

int run(int argc, char** argv, Run& state) {
    state.plugin = !platform::getEnv("HELM_PLUGIN_NAME").empty();
    const std::vector<std::string> args = platform::arguments(argc, argv);
    const std::string program = args.empty() ? std::string() : args[0];
    flags::Parse cmd = flags::parse(kFlags, std::span(args).subspan(args.empty() ? 0 : 1));
    if (cmd.outcome != flags::Outcome::Parsed) {
        std::string out;
        if (cmd.outcome == flags::Outcome::Rejected) out.append(cmd.message).append("\n");
        out.append(flags::usage(program, kFlags));
        if (cmd.outcome == flags::Outcome::Help) {
            platform::writeStderr(out);
            return 0;
        }
        reportFailure(state, out);
        return 2;
    }

    if (cmd.options.boolean("version")) {
        std::string line = "helm-tessermoor ";
        line.append(version).append("\n");
        return finish(state, platform::writeStdout(line));
    }

    if (platform::stdinIsCharDevice()) return printUsage(state);

    const decrypt::Threads threads{platform::usableCpus, platform::getEnv};
    const auto threadsAllowed = [&] { return decrypt::threadsAllowed(threads); };
    const std::string& keyFile = cmd.options.text("key-file");
    // The key text wipes itself on every way out, an allocation failure's included.
    const auto loadKey = [&] { return keyloader::Load(keyFile, platform::getEnv, platform::keychainKey); };
    // From a pipe, the documents may be processed while the stream is still arriving, with
    // a key at hand by then: consulted before the read where that reads it as after. Its
    // failure, and every other, is still told only once the read has ended.
    std::optional<Result<secret::Bytes>> key;
    if (platform::stdinIsPipe() && keyloader::readsAlikeBeforeInput(keyFile, platform::getEnv)) key.emplace(loadKey());
    std::optional<decrypt::Overlapped> overlapped;
    if (key && *key) overlapped.emplace((*key)->view(), threads);
    struct Observer final : platform::StdinObserver {
        decrypt::Overlapped& run;
        explicit Observer(decrypt::Overlapped& r) : run(r) {}
        void grew(std::string_view soFar) override { run.grew(soFar); }
        void moving() noexcept override { run.stop(); }
    };
    Result<platform::Buffer> input = [&] {
        if (!overlapped) return platform::readStdin(threadsAllowed);
        Observer observer(*overlapped);
        return platform::readStdin(threadsAllowed, observer);
    }();
    if (!input) {
        reportFailure(state, "error: reading stdin: " + input.error().message() + "\n");
        return 1;
    }
    state.input = std::move(*input);
    state.inputRead = true;

    if (!key) key.emplace(loadKey());
    if (!*key) {
        reportFailure(state, "error: " + key->error().message() + "\n");
        (void)platform::writeStdout(state.input.view());
        return 1;
    }

    // A stream without the marker is its own result: written as read, without a copy.
    if (!decrypt::hasMarker(state.input.view())) return finish(state, platform::writeStdout(state.input.view()));
    Result<decrypt::Pieces> output = overlapped ? overlapped->finish(state.input.view())
                                                : decrypt::ProcessManifests(state.input.view(), (*key)->view(), threads);
    if (!output) {
        reportFailure(state, decrypt::outOfMemory(output.error())
                                 ? std::string("error: out of memory\n")
                                 : "error: decrypting manifests: " + output.error().message() + "\n");
        (void)platform::writeStdout(state.input.view());
        return 1;
    }
    const int status = finish(state, writePieces(*output));
    // The written pieces are not freed one by one: nothing needs their memory any more, and
    // the process gives it all back at once when it ends. (They hold the output, no key
    // material; the key text is wiped on the way out as ever.) Moved into static storage,
    // without allocating, so that a leak checker sees them reachable.
    alignas(decrypt::Pieces) static unsigned char written[sizeof(decrypt::Pieces)];
    new (written) decrypt::Pieces(std::move(*output));
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any key is read.
    platform::disableCoreDumps();
    platform::ignoreBrokenPipe();
    // Never destroyed: the input's memory goes back with the process, at once, rather than
    // page by page before it ends (it holds no key material).
    alignas(Run) static unsigned char held[sizeof(Run)];
    Run& state = *new (held) Run;
    try {
        return run(argc, argv, state);
    } catch (const std::bad_alloc&) {
        // Nothing is allocated here: the input, if read, still goes back to the caller.
        reportFailure(state, "error: out of memory\n");
        if (state.inputRead) (void)platform::writeStdout(state.input.view());
        return 1;
    }
}
