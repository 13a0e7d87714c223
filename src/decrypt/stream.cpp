// SPDX-License-Identifier: Apache-2.0
// The stream: documents cut at separator lines, processed, and joined again; the entry point.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "decrypt/decrypt.hpp"
#include "decrypt/internal.hpp"
#include "text/text.hpp"

namespace decrypt {

void Splitter::flush(std::string_view stream, std::size_t end, DocSink& sink) {
    // A document's lines are contiguous in the stream, so the buffer of lines that the
    // document is made of is the slice from its first line to the separator.
    const std::string_view lines = stream.substr(docBegin_, end - docBegin_);
    std::string_view doc = text::trim(lines);
    if (doc.empty()) return;
    // On to the line feed behind the trimmed text, if one follows (the white space there
    // holds it, or nothing does).
    const std::size_t start = static_cast<std::size_t>(doc.data() - lines.data());
    if (const std::size_t nl = lines.find('\n', start + doc.size()); nl != std::string_view::npos) {
        doc = lines.substr(start, nl + 1 - start);
    }
    sink.add(doc);
}

void Splitter::feed(std::string_view stream, bool whole, DocSink& sink) {
    while (true) {
        // A long line may arrive over many parts: searched only once.
        const std::size_t from = std::max(lineBegin_, searched_);
        const void* nl = std::memchr(stream.data() + from, '\n', stream.size() - from);
        // A line not ended yet may still become another line: judged once it ends.
        if (!nl && !whole) {
            searched_ = stream.size();
            return;
        }
        const std::size_t lineEnd = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - stream.data())
                                       : stream.size();
        const std::string_view line = stream.substr(lineBegin_, lineEnd - lineBegin_);
        // As YAML and Helm read a document marker: at the very start of the line.
        if (line.starts_with("---") && text::trimRight(line) == "---") {
            flush(stream, lineBegin_, sink);
            docBegin_ = nl ? lineEnd + 1 : stream.size();
        }
        if (!nl) break;
        lineBegin_ = lineEnd + 1;
    }
    flush(stream, stream.size(), sink);
}

void splitDocs(std::string_view stream, DocSink& sink) { Splitter().feed(stream, true, sink); }

std::vector<std::string_view> splitDocs(std::string_view stream) {
    struct Collect final : DocSink {
        std::vector<std::string_view> docs;
        void add(std::string_view doc) override { docs.push_back(doc); }
    } collect;
    splitDocs(stream, collect);
    return std::move(collect.docs);
}

std::string join(Pieces&& pieces) {
    if (pieces.size() == 1) return std::move(pieces.front()).release();
    std::size_t size = 0;
    for (const auto& p : pieces) size += p.size();
    std::string out;
    out.reserve(size);
    for (auto& p : pieces) {
        out.append(p.view());
        p = Piece();
    }
    return out;
}

void Output::appendText(std::string_view text) { gathered_.append(text); }

void Output::appendPiece(Piece&& piece) {
    // A short text, borrowed or not, costs less copied than as a write of its own.
    if (piece.size() < kSmall) {
        appendText(piece.view());
    } else if (piece.owns()) {
        gathered_.handOver(std::move(piece).release());
    } else {
        gathered_.lend(piece.view());
    }
}

Result<void> Output::appendDocument(Pieces&& pieces) {
    std::uint64_t size = 0;
    for (const auto& p : pieces) size += p.size();
    // The limit may be set once more than it allows is joined.
    if (documentBytes_ > documentLimit_ || size > documentLimit_ - documentBytes_) return Error(std::string(kOutOfMemory));
    documentBytes_ += size;
    if (documents_++ > 0) appendText("\n---\n");
    for (auto& p : pieces) appendPiece(std::move(p));
    return {};
}

bool outOfMemory(const Error& error) { return error.message() == kOutOfMemory; }

Result<Pieces> processStream(std::string_view stream, std::string_view keyText, unsigned threads) {
    if (!hasMarker(stream)) return Pieces{Piece::borrowed(stream)};
    auto identities = age::parseIdentities(keyText);
    if (!identities) return identities.error().wrap("parsing AGE private key");

    Output out(outputLimit(stream.size()));
    out.appendText("---\n");
    if (auto r = processDocuments(stream, *identities, threads, out); !r) return r.error();
    out.appendText("\n");
    return out.take();
}

Result<Pieces> ProcessManifests(std::string_view stream, std::string_view keyText, const Threads& threads) {
    return processOnThreads(stream, keyText, threadsFor(stream, threads));
}

}  // namespace decrypt
