#pragma once
// Conversations: what a person calls "a call", built from the several PBX
// records (calls) that one call leaves behind: a record per phone that rang,
// per Local hop, before and after a transfer, for a park or a pickup.
// Pure functions of the set of records given; any thread may call them. No
// result depends on the order of the records.
//
// Terms used below, of one record (a Call):
// - end: Start + Duration; answer time: end − BillSec; its answered interval
//   runs from the answer time to the end when Status is "ANSWERED" and
//   BillSec is above 0, else it is empty;
// - a record involves a channel when its Channel or DstChannel names it;
// - a talk record is answered with a DstChannel, or runs a conference
//   (LastApp ConfBridge or MeetMe); any other answered record (voicemail, IVR,
//   queue wait, park, feature codes) is a service record;
// - the order of records is (Start, Sequence, UniqueID).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/call.h"
#include "core/conversation_record.h"

class TrunkRating;

// The key of the group of `call`: its LinkedID, or for a record without one
// its UniqueID (such a record is a conversation of its own).
const std::string& ConversationKey(const Call& call);

// The name under which `channel` joins groups (see GroupConversations): a
// SIP or PJSIP name as it is, a Local name without its ";1" or ";2"; empty
// for a channel that never joins.
std::string_view JoinName(std::string_view channel);

// Indices into the records given to GroupConversations: one conversation.
struct ConversationGroup {
  std::string key;                // as Conversation::key
  std::vector<std::string> keys;  // as Conversation::keys
  std::vector<size_t> rows;       // in the order of the records
};

// Partitions `calls` into conversations. Records with the same key form one
// group; a record without a LinkedID stays alone. Two groups are joined (also
// through a chain of others) when the same SIP, PJSIP or Local channel name
// (the halves ";1" and ";2" of a Local hop counting as one name; IAX2 and
// DAHDI names are reused by the PBX and never join) appears in a record of
// each, and those two records overlap in time or lie within 2 seconds of each
// other. Of joined groups the earlier one keeps
// its key: earlier by the time the key tells ("[system-]<epoch>.<counter>"),
// else by its earliest Start, then by the key's text. Groups are returned in
// the order of their keys' time.
std::vector<ConversationGroup> GroupConversations(std::span<const Call* const> calls);
// The same over records held by value.
std::vector<ConversationGroup> GroupConversations(std::span<const Call> calls);

// The conversation of the records `calls` (one group of GroupConversations;
// none gives an empty Conversation), priced by `rating`; `ext_max_len` as in
// the configuration; `now` the service's clock, for `counted`. `returned` is
// left empty. Directions other than out and internal follow the rules of in.
//
// - Origin: the first record whose PBX uniqueid equals the key (a record
//   without a LinkedID is its own); without it the conversation is incomplete
//   and the first record stands in.
// - Charges (what an operator bills): each DstChannel other than "Local/…"
//   that is a trunk channel or the DstChannel of an "out" record, unless it
//   was the Channel of a record that began no later than the first record
//   that has it as DstChannel (a line taken back from park or transferred is
//   no new charge). Its number is the Dialled (else Dst) of that first
//   record, its trunk the channel's, its seconds the union of the answered
//   intervals of the records that involve it; with seconds it is priced as
//   one answered outgoing call, without it gets no price, destination name or
//   operator (as an unanswered record). Charges are ordered by that first
//   record.
// - Direction: the origin's; "internal" with a charge that has seconds
//   becomes "out".
// - Counting talk: the talk records that involve the origin's Channel or a
//   charge. Answered: in and internal, there is a counting talk record; out,
//   a charge has seconds; an internal call with no DstChannel in any record
//   (a feature code), a service record of the origin's Channel.
// - billsec: the union of the answered intervals of the counting talk records
//   (of the origin's service records for a feature code); 0 when not
//   answered. wait: from start to the first answer time of those records;
//   not answered, to the last end of the records that involve the origin's
//   Channel other than voicemail, else to the first answer of a voicemail.
// - ext: out and internal, the origin's Ext; in and answered by a phone (the
//   DstChannel of a counting talk record is an extension's phone or a queue
//   or follow-me member leg), the phone that answered first; otherwise the
//   origin's Dst when it is an extension, ring group or queue number, else
//   the origin's Ext.
// - number: in, the origin's Src; out, the first answered charge's number,
//   else the first charge's, else the origin's Dialled (else Dst); internal,
//   the origin's Dst. trunk: in, the origin's Trunk; out, the first answered
//   charge's, else the first charge's, else the origin's Trunk; internal,
//   empty. dst_name and operator_name: of the first answered charge, else the
//   first charge.
// - number_key: nationalForm of number.
// - status: ANSWERED when answered; else VOICEMAIL when a voicemail record
//   was answered; else the first of NO ANSWER, BUSY, CONGESTION, FAILED that
//   a record shows, else NO ANSWER.
Conversation BuildConversation(std::span<const Call> calls, const TrunkRating& rating, int64_t ext_max_len,
                               TimePoint now);
// The same for the records of `group`, one group of GroupConversations(calls).
Conversation BuildConversation(ConversationGroup group, std::span<const Call* const> calls, const TrunkRating& rating,
                               int64_t ext_max_len, TimePoint now);

// Whether `c` is a missed call: incoming and not answered (voicemail, an IVR
// hang-up and an abandoned queue included).
bool IsMissed(const Conversation& c);

// Sets `returned` of each missed conversation of `conversations` to the start
// of the first answered "in" or "out" conversation with the same number in
// national form (as pricing reads it; an empty form matches nothing) that
// starts after the missed one's start and at most 7 days after it; clears
// it on the others. Any order of `conversations`.
void FillReturned(std::span<Conversation> conversations);
