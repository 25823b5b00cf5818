/*
 * Binds the two concrete readers to the store. Each constructor wraps one store chunk call in
 * RecordReader's ReadChunk shape and passes on the filter's Offset and the record cap, so the base
 * class does the skipping, capping and cursor following.
 */
#include "web/export_reader.h"

#include <utility>

ExportReader::ExportReader(ReportReader& store, CallFilter f, int64_t max_calls)
    : RecordReader<Call>(
          [&store, f](const std::optional<CallCursor>& after, int64_t count,
                      std::optional<CallCursor>& next) -> Result<std::vector<Call>> {
            auto chunk = store.ReadCallChunk(f, after, count);
            if (!chunk) return std::unexpected(chunk.error());
            // The store's cursor for the following chunk goes out through `next`; RecordReader
            // stops once it stays empty.
            next = std::move(chunk->next);
            return std::move(chunk->calls);
          },
          f.Offset, max_calls) {}

ConversationReader::ConversationReader(ReportReader& store, ConversationFilter f, int64_t max_conversations)
    : RecordReader<Conversation>(
          [&store, f](const std::optional<CallCursor>& after, int64_t count, std::optional<CallCursor>& next) {
            return store.ReadConversationChunk(f, after, count, next);
          },
          f.Offset, max_conversations) {}
