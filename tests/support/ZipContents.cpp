/*
 * Unpacks a zip archive held in memory with libzip into a map from entry name to bytes; the path
 * variant only loads the file and hands its bytes on.
 */
#include "tests/support/ZipContents.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <zip.h>

namespace vln::test {

std::map<std::string, std::string> zipContents(const std::string& archiveBytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer owned by the caller, so archiveBytes must outlive the archive opened
    // on it.
    zip_source_t* source = zip_source_buffer_create(archiveBytes.data(), archiveBytes.size(), 0, &error);
    zip_t* archive = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    if (archive == nullptr) {
        // Copied before zip_error_fini, which may release the message text.
        const std::string what = zip_error_strerror(&error);
        zip_error_fini(&error);
        // A successful open takes over the source; after a failed one it must be freed here.
        zip_source_free(source);
        throw std::runtime_error("not a zip archive: " + what);
    }
    zip_error_fini(&error);
    // Closes the archive on the throws below too, without writing anything back.
    const std::unique_ptr<zip_t, decltype(&zip_discard)> owner(archive, &zip_discard);

    std::map<std::string, std::string> entries;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        zip_stat_t stat;
        if (zip_stat_index(archive, index, 0, &stat) != 0) {
            throw std::runtime_error(zip_strerror(archive));
        }
        std::string data(stat.size, '\0');
        zip_file_t* file = zip_fopen_index(archive, index, 0);
        // A short read counts as failure; an entry of size 0 passes with 0 == 0.
        const bool read =
            file != nullptr && zip_fread(file, data.data(), stat.size) == static_cast<zip_int64_t>(stat.size);
        // Closed before the throw, since owner covers only the archive.
        if (file != nullptr) {
            zip_fclose(file);
        }
        if (!read) {
            throw std::runtime_error(std::string("cannot read entry ") + stat.name);
        }
        entries.emplace(stat.name, std::move(data));
    }
    return entries;
}

std::map<std::string, std::string> zipFileContents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot open " + path);
    }
    return zipContents(std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
}

}  // namespace vln::test
