// SPDX-License-Identifier: Apache-2.0
// Writes seed corpora for the fuzz targets: <dir>/process (manifest streams holding real
// encrypted values for the test identity) and <dir>/age (valid age files, one of them
// with two chunks).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/age_writer.hpp"
#include "text/text.hpp"

namespace {

// Builds each seed in memory and writes it under one of two subdirectories of the directory given
// on the command line. The YAML documents are assembled first, with encrypted values spliced into
// different scalar styles, because the stream seed joins those same strings again. The age seeds
// follow as raw file bytes, and one flag carries the first failed write through to the exit code.
bool writeFile(const std::filesystem::path& path, std::string_view bytes) {
    // Binary mode keeps the bytes exact, with no newline translation that would corrupt an age
    // file.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also ends here as false, since write does nothing on a stream already in a
    // failed state.
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <dir>\n");
        // Exit code 2 means wrong usage; a directory or write failure gives 1.
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path dir = argv[1];
    std::error_code ec;
    fs::create_directories(dir / "process", ec);
    fs::create_directories(dir / "age", ec);
    if (ec) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    using support::encryptValue;

    // Encrypted values stand in double-quoted, single-quoted and plain scalars. The binary one
    // passes its length of 4 because it starts with a NUL, where a bare literal would end as an
    // empty string.
    const std::string secret =
        "apiVersion: v1\n"
        "kind: Secret\n"
        "metadata:\n"
        "  name: creds\n"
        "  annotations:\n"
        "    note: \"" + encryptValue("annotated") + "\"\n"
        "type: Opaque\n"
        "data:\n"
        "  password: " + encryptValue("hunter2") + "\n"
        "  binary: " + encryptValue(std::string("\x00\xff\xfe\n", 4)) + "\n"
        "  plain: aGVsbG8=\n"
        "stringData:\n"
        "  token: '" + encryptValue("tok-123\nsecond line") + "'\n"
        "  empty: " + encryptValue("") + "\n";
    // Puts encrypted values inside a flow sequence and a mapping nested in a block sequence,
    // beside plain scalars of other types.
    const std::string configMap =
        "# Source: chart/templates/cm.yaml\n"
        "apiVersion: v1\n"
        "kind: ConfigMap\n"
        "metadata: {name: settings, labels: {app: web}}\n"
        "data:\n"
        "  url: " + encryptValue("https://example.com/?a=1&b=2") + "\n"
        "  list: [" + encryptValue("one") + ", plain, 3, true, null]\n"
        "  nested:\n"
        "    - key: " + encryptValue("deep: value") + "\n"
        "      other: 1.5e3\n";
    // The alias makes one encrypted value reachable through two keys.
    const std::string blocks =
        "apiVersion: v1\n"
        "kind: ConfigMap\n"
        "metadata:\n"
        "  name: blocks\n"
        "data:\n"
        "  literal: |\n"
        "    line one\n"
        "    line two\n"
        "  folded: >-\n"
        "    folded\n"
        "    text\n"
        "  value: " + encryptValue("multi\nline\n\ttabbed  \n") + "\n"
        "  anchor: &a " + encryptValue("shared") + "\n"
        "  alias: *a\n";
    // Holds no encrypted value, and brings its own start and end markers.
    const std::string plain =
        "---\n"
        "apiVersion: apps/v1\n"
        "kind: Deployment\n"
        "metadata:\n"
        "  name: web\n"
        "spec:\n"
        "  replicas: 2\n"
        "  template:\n"
        "    spec:\n"
        "      containers:\n"
        "        - name: web\n"
        "          image: \"nginx:1.25\"\n"
        "          args: [\"--port\", '8080']\n"
        "...\n";

    // In the stream, the separator before plain meets plain's own "---", which makes an empty
    // document; the doubled separator before blocks makes another.
    bool ok = writeFile(dir / "process" / "secret.yaml", secret) &&
              writeFile(dir / "process" / "configmap.yaml", configMap) &&
              writeFile(dir / "process" / "blocks.yaml", blocks) &&
              writeFile(dir / "process" / "plain.yaml", plain) &&
              writeFile(dir / "process" / "stream.yaml", "---\n" + secret + "---\n" + plain + "---\n" + configMap +
                                                             "---\n---\n" + blocks);

    // Once a write has failed, the && chain skips the rest. These files carry no marker or base64,
    // because the age target encodes its input itself; it also parses the input as key text, hence
    // the key seed.
    ok = ok && writeFile(dir / "age" / "short", support::encryptFile("hunter2")) &&
         writeFile(dir / "age" / "empty", support::encryptFile("")) &&
         writeFile(dir / "age" / "two-stanzas", [] {
             support::AgeFile f = support::ageFile("two");
             f.stanzas.push_back(support::Stanza{"other", {"a", "b"}, "body"});
             return f.bytes();
         }()) &&
         // A full chunk and a short one; and exactly one full chunk.
         writeFile(dir / "age" / "two-chunks", support::encryptFile(std::string(64 * 1024 + 10, 'x'))) &&
         writeFile(dir / "age" / "full-chunk", support::encryptFile(std::string(64 * 1024, 'y'))) &&
         writeFile(dir / "age" / "key", support::testIdentityText());
    if (!ok) {
        std::fprintf(stderr, "cannot write the seeds\n");
        return 1;
    }
    return 0;
}
