#pragma once
// The attachment list: the subnets this machine is detached from, read from
// "attachment.json" of the identity folder. Read only; kiv-core never writes
// it.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "store/subnet.h"

namespace kiv {

// AttachmentStore: the detached subnet names, without duplicates.
struct AttachmentStore {
    std::set<std::string> detached;
};

// The data folder, then "identity", then "attachment.json".
std::filesystem::path attachment_path();

// load_attachment_from(attachment_path()).
AttachmentStore load_attachment();

// The list in the file: an object whose `detached` is an array of strings
// (missing: none detached). Empty when the file is missing, unreadable, not
// UTF-8 or not of that form. Never fails.
AttachmentStore load_attachment_from(const std::filesystem::path& path);

// Exact, case-sensitive membership.
bool is_detached(const AttachmentStore& store, std::string_view name);

// Removes every detached subnet from the store in memory, keeping the order.
void retain_attached(const AttachmentStore& attachments, SubnetStore& subnets);

}  // namespace kiv
