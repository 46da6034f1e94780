#pragma once
// What the benches that write archives of their own share.
#include "core/archive/tresk_store_writer.h"

#include <string>

namespace kx::bench {

// A one-to-one iMessage chat with `handle`, added to the archive being written.
inline ChatRecord addChat(TreskStoreWriter& w, const std::string& handle) {
    ChatRecord chat;
    chat.identifier = handle;
    chat.guid = "iMessage;-;" + handle;
    chat.service = "iMessage";
    chat.participants = {handle};
    w.addChat(chat);
    return chat;
}

} // namespace kx::bench
