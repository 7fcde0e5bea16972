/*
 * zip_package writes each ZipItem into an archive backed by a growable memory source and returns
 * the finished archive's bytes. package_manifest builds the JSON manifest text that such a package
 * carries. The archive writes into the buffer only at zip_close, so the bytes are read back from
 * the source afterwards.
 */
#pragma once

// ZIP packages built in memory with libzip, for the import tests and benchmarks (link libzip::zip).

#include <zip.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

struct ZipItem {
  std::string name;     // a name ending in "/" is a folder
  std::string content;  // for files
  zip_int32_t method = ZIP_CM_DEFLATE;
  const char* password = nullptr;  // AES-256 encrypted when set
};

inline std::string zip_package(const std::vector<ZipItem>& items) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) throw std::runtime_error("zip buffer");
  // An extra reference keeps the buffer source alive after zip_close releases the archive, so its
  // contents can still be read.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip open");
  for (const auto& item : items) {
    zip_int64_t index;
    if (item.name.ends_with('/')) {
      index = zip_dir_add(archive, item.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The content is not copied (freep 0), so item.content must live until zip_close; it does,
      // because items is held by reference for the whole call.
      zip_source_t* content = zip_source_buffer(archive, item.content.data(), item.content.size(), 0);
      // ZIP_FL_OVERWRITE makes a repeated name replace the earlier entry instead of failing.
      index = zip_file_add(archive, item.name.c_str(), content, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index >= 0) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), item.method, 0);
    }
    if (index < 0) throw std::runtime_error("zip add " + item.name + ": " + zip_strerror(archive));
    if (item.password != nullptr &&
        zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, item.password) != 0) {
      throw std::runtime_error("zip encryption unsupported");
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error(std::string("zip close: ") + zip_strerror(archive));
  std::string bytes;
  if (zip_source_open(buffer) != 0) throw std::runtime_error("zip reopen");
  char chunk[65536];
  for (zip_int64_t got; (got = zip_source_read(buffer, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<std::size_t>(got));
  zip_source_close(buffer);
  zip_source_free(buffer);
  return bytes;
}

// A manifest text for a package entry.
inline std::string package_manifest(const std::string& id, const std::string& type = "effect",
                                    const std::string& extra = "", const std::string& version = "1.2.0") {
  // extra is inserted verbatim before the closing brace, so it must begin with a comma. For
  // example, id "fx" gives {"id":"fx","version":"1.2.0","name":"fx name",...,"entry":"main.lua"}.
  return R"({"id":")" + id + R"(","version":")" + version + R"(","name":")" + id + R"( name","publisher":"Pub","type":")" + type +
         R"(","language":"lua","entry":"main.lua")" + extra + "}";
}

}  // namespace test_support
