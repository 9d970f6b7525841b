/*
 * Decodes an AttachIntent through the generic JSON enum engine.
 */
#include "net/attach.h"

namespace kiv {

json::Decoded<AttachIntent> decode_attach_intent(const json::Value& v) { return json::decode<AttachIntent>(v); }

}  // namespace kiv
