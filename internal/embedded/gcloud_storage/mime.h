// The content type of bytes whose type nobody gave, by the WHATWG MIME
// Sniffing rules for an unknown type: the first 512 bytes are matched
// against a table of signatures (mime.cc), text that holds no binary byte
// is "text/plain; charset=utf-8", anything else
// "application/octet-stream".
//
//   std::string type = SniffContentType(first_bytes);   // "image/png"
//
// Pure; safe from any thread.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_STORAGE_MIME_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_STORAGE_MIME_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::embedded::gcloud_storage {

// How many leading bytes the rules look at.
inline constexpr size_t kSniffBytes = 512;

std::string SniffContentType(std::string_view data);

}  // namespace kestrova::embedded::gcloud_storage

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_STORAGE_MIME_H_
