/*
 * Turns the typed fields of the dashboard, audit, error and archive views into the JSON
 * dictionaries their templates read. Each data() is const and works from the struct's own fields,
 * so a handler must fill these before calling it. Row lists are built as local arrays and then
 * moved into the result. Links come from the helpers at the top, and record fields from
 * documentView and userView, which the page code shares.
 */
#include "server/pages/overview.h"

#include <algorithm>

#include "base/strings.h"
#include "server/pages/assignments.h"
#include "server/pages/listing.h"
#include "server/pages/page.h"

namespace veridy::server::pages {

namespace {

// The ID goes into the path exactly as given, so it must already be fit for a URL segment.
std::string statusURL(const std::string& documentID) {
  return "/admin/documents/" + documentID + "/status";
}

std::string filteredURL(const std::string& documentID, std::string_view filter) {
  return statusURL(documentID) + "?status=" + std::string(filter);
}

// Sets both keys in every case, with "" standing for no link, so that a template finds them on
// each row. The event must be a JSON object, or null, for the key access to work.
void addLinks(nlohmann::json& event, const DashboardPage::Subject& about) {
  event["DocumentURL"] = about.DocumentID.empty() ? "" : statusURL(about.DocumentID);
  event["UserURL"] = about.UserID.empty() ? "" : "/admin/users/" + about.UserID + "/edit";
}

}  // namespace

// Multiplies before dividing to keep the integer result exact: 2 of 3 gives 200 / 3 = 66, and 199
// of 200 gives 99. The first test prevents a division by zero, and the clamp holds a count above
// the assigned number, such as 5 of 4 = 125, at 100.
std::int64_t percentAcknowledged(std::int64_t acknowledged, std::int64_t assigned) {
  if (assigned <= 0) return 0;
  return std::clamp<std::int64_t>(acknowledged * 100 / assigned, 0, 100);
}

nlohmann::json DashboardPage::data() const {
  nlohmann::json acks = nlohmann::json::array();
  for (const Acknowledgment& a : RecentAcknowledgments) {
    acks.push_back({{"DocumentName", a.DocumentName},
                    {"UserName", a.UserName},
                    {"When", shortTime(a.When)}});
    // back() is the row just pushed, so the links have to be added before the next push.
    addLinks(acks.back(), a.About);
  }
  nlohmann::json sends = nlohmann::json::array();
  for (const Send& s : RecentSends) {
    // When is optional here, and shortTime turns a missing time into "".
    sends.push_back({{"DocumentName", s.DocumentName},
                     {"UserName", s.UserName},
                     {"Channel", prettyChannelName(s.Channel)},
                     {"ChannelPost", s.ChannelPost},
                     {"When", shortTime(s.When)}});
    addLinks(sends.back(), s.About);
  }
  nlohmann::json documents = nlohmann::json::array();
  for (const Progress& p : Documents) {
    const std::int64_t percent = percentAcknowledged(p.Acknowledged, p.Assigned);
    documents.push_back({{"Name", p.Name},
                         {"StatusURL", statusURL(p.DocumentID)},
                         {"Percent", percent},
                         {"Acknowledged", groupedNumber(p.Acknowledged)},
                         {"Assigned", groupedNumber(p.Assigned)},
                         {"AcknowledgedURL", filteredURL(p.DocumentID, "green")},
                         {"Overdue", groupedNumber(p.Overdue)},
                         {"HasOverdue", p.Overdue > 0},
                         {"OverdueURL", filteredURL(p.DocumentID, kFilterOverdue)},
                         {"DueThisWeek", groupedNumber(p.DueThisWeek)},
                         {"DueThisWeekURL", filteredURL(p.DocumentID, kFilterDueThisWeek)}});
  }
  // Has to be taken before the return: the list there moves documents out ahead of the NoDocuments
  // entry, and a moved-from JSON value counts as empty.
  const bool hasDocuments = !documents.empty();
  return {{"PageTitle", "Dashboard"},
          {"TotalUsers", TotalUsers},
          {"TotalDocuments", TotalDocuments},
          {"PendingAcknowledgments", PendingAcknowledgments},
          {"Overdue", Overdue},
          {"DueThisWeek", DueThisWeek},
          {"RecentAcknowledgments", std::move(acks)},
          {"RecentSends", std::move(sends)},
          {"Documents", std::move(documents)},
          {"NoDocuments", !hasDocuments},
          {"OutboxNotice", OutboxFailed > 0 || OutboxRetrying > 0},
          {"OutboxFailed", OutboxFailed},
          {"OutboxRetrying", OutboxRetrying}};
}

// Positions start above 0 once something is recorded, so 0 alone gives Recorded as false.
nlohmann::json AuditPage::data() const {
  return {{"PageTitle", "Audit Record"},
          {"Recorded", ChainPosition > 0},
          {"ChainPosition", ChainPosition},
          {"ChainHash", ChainHash}};
}

nlohmann::json AdminErrorPage::data() const {
  // The general wording stands for each status without a case below, such as 409 or 500.
  std::string title = "Request Not Completed";
  std::string explanation = "The request could not be completed.";
  switch (Status) {
    case 400:
      title = "Request Not Understood";
      explanation = "The request was incomplete or malformed.";
      break;
    case 403:
      title = "Not Allowed";
      explanation = "This action is not allowed. If a form was open for a long time, load the page again and "
                    "repeat what you did.";
      break;
    case 404:
      title = "Not Found";
      explanation = "There is nothing at this address: the record may have been deleted, or the address was "
                    "mistyped.";
      break;
    case 405:
      title = "Not Allowed Here";
      explanation = "This address does not take this kind of request.";
      break;
    default:
      break;
  }
  return {{"PageTitle", title}, {"Title", title}, {"Explanation", explanation},
          {"Status", Status},   {"Message", Message}};
}

nlohmann::json ArchivePage::data() const {
  nlohmann::json documents = nlohmann::json::array();
  for (const DocumentRow& r : Documents) {
    documents.push_back({{"Document", documentView(r.Document)}, {"Acks", r.Acks}});
  }
  nlohmann::json users = nlohmann::json::array();
  for (const UserRow& r : Users) {
    users.push_back({{"User", userView(r.User)}, {"Acks", r.Acks}});
  }
  // HasUsers looks at the member Users, not at the local array of nearly the same name, so moving
  // that array does not affect it.
  return {
      {"PageTitle", "Archive"}, {"Documents", std::move(documents)}, {"HasUsers", !Users.empty()},
      {"Users", std::move(users)}};
}

}  // namespace veridy::server::pages
