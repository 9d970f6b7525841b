#pragma once
// The machine id: 64 lower-case hex characters naming this installation
// independently of any node key, so other machines recognise it under a new
// key. It is the SHA-256 of "kiv-machine-id:" and a source text: the OS's
// machine id file (/etc/machine-id, then /var/lib/dbus/machine-id) or, when
// neither gives one, the file "machine-id" of the identity folder, created
// with a random value on first need. Only a fallback file that cannot be read
// is reported (see fallback_machine_id).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"  // hex_lower

namespace kiv {

// The machine id, or none when no source can be read or created.
std::optional<std::string> machine_id();

// The OS's installation id: read_machine_guid_from the two OS files.
std::optional<std::string> read_machine_guid();

// The first of `sources` whose first 256 bytes, converted to text (invalid
// UTF-8 replaced by U+FFFD) and trimmed of white space, are not empty.
std::optional<std::string> read_machine_guid_from(std::span<const std::filesystem::path> sources);

// The trimmed text of identity_dir()/machine-id when it is valid UTF-8 and not
// blank (the file is then left alone); none, with the file left alone too,
// when something is there that cannot be read now (read_store_file: no
// descriptor free, no permission, not a regular file), since a fresh value
// would rename this machine for good; otherwise (no file, or one that is not
// UTF-8 or blank) a fresh random 64-character text is written there (folder
// created 0700) and returned, or none when that write fails. A file left
// alone unread gets one "MACHINE_ID_UNREADABLE:" line on standard error at
// each call, with the read's error (which names the file) through peer_text.
// Stops the calling thread when no data folder can be located.
std::optional<std::string> fallback_machine_id();

// sha256_hex of "kiv-machine-id:" followed by the trimmed source.
std::string hash_machine_id(std::string_view source);

// The SHA-256 digest of the bytes as 64 lower-case hex characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace kiv
