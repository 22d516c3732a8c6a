#pragma once
// The upload protocol between the client (kelvor::upload) and the build
// server (kelvor::server): what both sides must agree on, spelled once.
// docs/protocol.md describes the same for people writing another peer.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvor::protocol {

// Routes. GET "/" is a liveness answer; the others take POST.
inline constexpr std::string_view kIndexRoute = "/";
inline constexpr std::string_view kChunkRoute = "/kelvor_build/fastapi/chunk";
inline constexpr std::string_view kMergeRoute = "/kelvor_build/fastapi/merge";
inline constexpr std::string_view kBuildRoute = "/kelvor_build/fastapi/build";

// Every POST body is the envelope {"data": <token>}; the token seals the
// payload's JSON text.
inline constexpr std::string_view kEnvelopeField = "data";

// Payload members.
namespace field {
inline constexpr const char* kPackName = "pack_name";  // the upload's name: package name and version digits
inline constexpr const char* kDirPath = "dir_path";    // a folder, relative, "/"-separated, below the upload
inline constexpr const char* kFileId = "file_id";      // 32 lowercase hex digits, one per file upload
inline constexpr const char* kOffset = "offset";       // where the chunk's bytes start in the file
inline constexpr const char* kChunk = "chunk";         // the chunk's bytes in Base64
inline constexpr const char* kTotal = "total";         // the whole file's size
inline constexpr const char* kFileName = "file_name";  // the merged file's name in dir_path
inline constexpr const char* kConfig = "config";       // the build configuration, a JSON object
}  // namespace field

// A refusal's answer: {"detail": text}.
inline constexpr std::string_view kDetailField = "detail";

// The client's defaults: bytes per chunk and chunk requests in flight.
inline constexpr size_t kChunkSize = 1048576;
inline constexpr unsigned kMaxInFlight = 5;

// The server's defaults: the largest request body (413 above it) and the
// largest file a chunk may announce. A full chunk sealed in its envelope
// is about 1.8 times kChunkSize, well below kMaxBody.
inline constexpr size_t kMaxBody = size_t(16) << 20;
inline constexpr uint64_t kMaxFileSize = uint64_t(4) << 30;

}  // namespace kelvor::protocol
