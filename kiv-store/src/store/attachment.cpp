/*
 * Loads the detached subnet names from a JSON file in the identity folder into a set, and drops
 * those subnets from an in-memory subnet store. Any failure to read or decode gives an empty list,
 * so every subnet then stays attached.
 */
#include "store/attachment.h"

#include <type_traits>
#include <vector>

#include "store/perch.h"
#include "store/storefile.h"

namespace kiv {

namespace {

// The file's form: the names as listed, duplicates included.
struct AttachmentFile {
    std::vector<std::string> detached;
};

constexpr auto json_members(std::type_identity<AttachmentFile>) {
    using namespace kiv::json;
    // Because "detached" is defaulted, a file without it decodes as no names.
    return record<AttachmentFile>("AttachmentStore", defaulted("detached", &AttachmentFile::detached));
}

}  // namespace

std::filesystem::path attachment_path() {
    return home_dir() / "identity" / "attachment.json";
}

AttachmentStore load_attachment() {
    return load_attachment_from(attachment_path());
}

AttachmentStore load_attachment_from(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return {};
    auto file = decode_store_text<AttachmentFile>(*text);
    if (!file) return {};
    AttachmentStore store;
    // Duplicate names in the file collapse into one set entry.
    for (auto& name : file->detached) store.detached.insert(std::move(name));
    return store;
}

bool is_detached(const AttachmentStore& store, std::string_view name) {
    return store.detached.contains(std::string(name));
}

void retain_attached(const AttachmentStore& attachments, SubnetStore& subnets) {
    std::erase_if(subnets.subnets, [&](const SubnetRecord& r) { return is_detached(attachments, r.name); });
}

}  // namespace kiv
