// The conversations' API: the list, one conversation with its calls, and the
// totals per extension.

#include <algorithm>

#include "extnames/extnames.h"
#include "store/store.h"
#include "util/text.h"
#include "web/call_json.h"
#include "web/filter.h"
#include "web/handlers.h"
#include "web/json_writer.h"

Handler conversationsHandler(Context ctx) {
  return [ctx](const Request& r, ResponseWriter& w) {
    // The filter comes from the request's query together with the current departments; a store
    // failure becomes a 500 answer carrying the store's message.
    auto page = ctx->store.QueryConversations(requestConversationFilter(*ctx, r));
    if (!page) return SendError(w, 500, page.error().message);
    JsonWriter j;
    j.BeginObject().Key("conversations");
    if (page->conversations.empty()) {
      j.Null();  // as the calls' list
    } else {
      j.BeginArray();
      for (const Conversation& c : page->conversations) WriteConversation(j, c, ctx->names.Name(c.ext));
      j.EndArray();
    }
    j.Key("total").Int(page->total).EndObject();
    writeJSON(w, j.text());
  };
}

Handler conversationLegsHandler(Context ctx) {
  return [ctx](const Request& r, ResponseWriter& w) {
    // An id that ParseDecimal does not accept gets the same 404 answer as an id that matches no
    // conversation.
    auto id = ParseDecimal(QueryValue(r.query, "id"));
    if (!id) return SendError(w, 404, "Rozhovor neexistuje");
    // The result has two layers: the outer one fails on a store error (500), and the inner one is
    // empty when no conversation has that id (404).
    auto found = ctx->store.ConversationByID(*id);
    if (!found) return SendError(w, 500, found.error().message);
    if (!*found) return SendError(w, 404, "Rozhovor neexistuje");
    const Conversation& c = (*found)->conversation;
    JsonWriter j;
    j.BeginObject().Key("conversation");
    WriteConversation(j, c, ctx->names.Name(c.ext));
    j.Key("calls").BeginArray();
    for (Call& call : (*found)->calls) {
      call.ExtName = ctx->names.Name(call.Ext);
      // The binary search requires c.charged to be sorted in UniqueID comparison order; every call
      // gets "charged" set to true or false.
      WriteCall(j, call, std::ranges::binary_search(c.charged, call.UniqueID));
    }
    j.EndArray().EndObject();
    writeJSON(w, j.text());
  };
}

Handler conversationSummaryHandler(Context ctx) {
  return [ctx](const Request& r, ResponseWriter& w) {
    // The totals use requestFilter, the call filter, rather than the conversation filter.
    auto totals = ctx->store.SummarizeConversations(requestFilter(*ctx, r));
    if (!totals) return SendError(w, 500, totals.error().message);
    JsonWriter j;
    if (totals->empty()) {
      j.Null();  // as "/api/summary"
    } else {
      j.BeginArray();
      for (ConversationSummary& entry : *totals) {
        entry.Name = ctx->names.Name(entry.Ext);
        WriteConversationSummary(j, entry);
      }
      j.EndArray();
    }
    writeJSON(w, j.text());
  };
}
