#pragma once
// What the benches that write archives of their own share.
#include "core/archive/search_index.h"
#include "core/archive/tresk_store_writer.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Writes `messages` messages of one source into a new archive at `db`, each in
// the one-to-one chat of handleOf(i) (the chats are those of `handles`), with
// textOf(i), every `spacing` from `start`, then builds its search index.
// Returns why the index could not be built, if it could not.
inline std::optional<std::string> writeSearchableArchive(const std::filesystem::path& db, Date start,
                                                         const std::vector<std::string>& handles, long long messages,
                                                         const std::function<std::string(long long)>& handleOf,
                                                         const std::function<std::string(long long)>& textOf,
                                                         const std::string& guidPrefix, std::chrono::seconds spacing) {
    std::filesystem::create_directories(db.parent_path());
    auto w = TreskStoreWriter::open(db.string(), "bench", start);
    w->begin();
    Source src;
    src.id = "bench";
    src.owner = "bench";
    src.path = "/nowhere";
    const auto row = w->sourceRow(src, start);
    for (const auto& handle : handles) addChat(*w, handle);
    for (long long i = 0; i < messages; ++i) {
        MessageRecord m;
        m.guid = guidPrefix + std::to_string(i);
        const std::string handle = handleOf(i);
        m.handle = handle;
        m.chatGuid = "iMessage;-;" + handle;
        m.service = "iMessage";
        m.text = textOf(i);
        m.date = start + spacing * i;
        m.isFromMe = i % 3 == 0;
        w->addMessage(m, row, start);
        if (i % 200000 == 199999) {
            w->commit();
            w->begin();
        }
    }
    w->commit();
    const auto indexed = SearchIndexer::catchUp(db.string());
    if (indexed.problem) return indexed.problem;
    w->begin();
    w->clearSearchPending(indexed.reindexed);
    w->commit();
    return std::nullopt;
}

} // namespace kx::bench
