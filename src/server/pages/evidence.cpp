/*
 * Builds the evidence page's template data in one pass over Rows: each recipient's status is
 * worked out from their activity, counted under its colour and written into a row. The document's
 * details, the generation time, the chain head and the channel posts are then set around those
 * rows. Times go out as text, with an empty string for one that is absent.
 */
#include "server/pages/evidence.h"

#include "server/pages/page.h"

namespace veridy::server::pages {

namespace {

// Evidence is read by people who compare it with other records: the exact UTC second, the same
// form as in the CSV export.
std::string isoTime(const std::optional<base::Time>& t) {
  return t ? base::FormatISO8601UTC(*t) : "";
}

// Joins the earlier acknowledgments in the order they are held, separated by semicolons; with none
// the result is empty.
std::string earlierAcks(const store::Engagement& a) {
  std::string out;
  for (const auto& e : a.EarlierAcks) {
    if (!out.empty()) out += "; ";
    out += "version " + std::to_string(e.Version) + " at " + base::FormatISO8601UTC(e.At);
  }
  return out;
}

}  // namespace

nlohmann::json DocumentEvidencePage::data() const {
  std::int64_t green = 0, yellow = 0, red = 0;
  // In each row ChainEntry is "#12" for chain position 12 and empty for position 0. AckVersion is
  // passed on only when the document is past version 1, and is 0 otherwise.
  nlohmann::json rows = nlohmann::json::array();
  for (const store::RecipientEvidence& r : Rows) {
    const store::Engagement& a = r.Activity;
    // Taken once, so the colour counted and the label shown in the row cannot differ.
    const store::RecipientStatus status = a.status();
    // There is no default case: a status added to the enum would be counted under no colour, and
    // the three counts would no longer add up to All.
    switch (status) {
      case store::RecipientStatus::kGreen:
        ++green;
        break;
      case store::RecipientStatus::kYellow:
        ++yellow;
        break;
      case store::RecipientStatus::kRed:
        ++red;
        break;
    }
    // Every key is always present: the template's dashes are the "else" of empty values.
    rows.push_back({{"Name", r.Name},
                    {"Email", r.Email},
                    {"UserArchived", r.Archived},
                    {"Status", store::statusName(status)},
                    {"StatusLabel", store::statusLabel(status)},
                    {"FirstOpened", isoTime(a.FirstOpened)},
                    {"LastOpened", isoTime(a.LastOpened)},
                    {"Openings", a.Openings},
                    {"DocumentOpened", isoTime(a.DocumentOpenedFirst)},
                    {"DocumentOpenings", a.DocumentOpenings},
                    {"AcknowledgedAt", isoTime(a.AcknowledgedAt)},
                    {"AckIP", a.AckIP},
                    {"AckUserAgent", a.AckUserAgent},
                    {"EmailsSent", a.EmailsSent},
                    {"SlackSent", a.SlackSent},
                    {"RocketChatSent", a.RocketChatSent},
                    {"ChainEntry", a.AckChainPosition > 0 ? "#" + std::to_string(a.AckChainPosition) : ""},
                    {"AckVersion", Document.Version > 1 ? a.AckVersion : 0},
                    {"EarlierAcks", earlierAcks(a)}});
  }
  // All and NoRecipients come from the member Rows, not from the local rows, which is moved away
  // in this same expression.
  return {{"PageTitle", "Evidence: " + Document.FriendlyName},
          {"Document", documentView(Document)},
          {"GeneratedAt", base::FormatISO8601UTC(GeneratedAt)},
          {"ChainRecorded", ChainHead.Position > 0},
          {"ChainPosition", ChainHead.Position},
          {"ChainHash", ChainHead.Hash},
          {"ContentSha256", Document.ContentSha256.value_or("")},
          {"ChannelPosts",
           {{"Slack", ChannelPosts.Slack}, {"RocketChat", ChannelPosts.RocketChat}}},
          {"Counts",
           {{"All", static_cast<std::int64_t>(Rows.size())},
            {"Green", green},
            {"Yellow", yellow},
            {"Red", red}}},
          {"Rows", std::move(rows)},
          {"NoRecipients", Rows.empty()}};
}

}  // namespace veridy::server::pages
