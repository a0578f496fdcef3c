/*
 * Serves the pages and forms that decide who has to acknowledge a document and by when, and that
 * show how far the recipients have got. A handler loads the document from the route, reads the
 * form or query, and leaves changes to the store objects; it answers with a rendered page or a
 * redirect with a flash. Posted ids are narrowed to active users, known groups or current
 * recipients before they are used, and due dates are parsed before the first write, so a refused
 * date changes nothing. The status page and the bulk actions both filter through keepMatching.
 */
#include "server/assignments.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "base/due_date.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "server/deadline_form.h"
#include "server/lookups.h"
#include "server/pages/assignments.h"

namespace veridy::server {

// The form and its submission share one path and differ by method. The captured this means that
// the area must outlive the routes.
void AssignmentsArea::registerRoutes(http::RouteGroup& admin) {
  admin.Get("/documents/:id/assign", [this](http::Context& c) { handleAdminDocumentAssignForm(c); });
  admin.Post("/documents/:id/assign", [this](http::Context& c) { handleAdminDocumentAssignSubmit(c); });
  admin.Post("/documents/:id/assign/group", [this](http::Context& c) { handleAdminDocumentAssignGroup(c); });
  admin.Post("/documents/:id/assign/stop-live", [this](http::Context& c) { handleAdminDocumentStopLive(c); });
  admin.Get("/documents/:id/status", [this](http::Context& c) { handleAdminDocumentStatus(c); });
  admin.Post("/documents/:id/recipients", [this](http::Context& c) { handleAdminDocumentRecipients(c); });
}

namespace {

// The ids a form gives for `field` that are active users' (duplicates once), and how many
// it gave that are not: people archived since the page was shown, or values that were never ids.
struct PostedIDs {
  // Being a set it is also sorted, which the set_difference calls of the picker branch rely on.
  std::set<std::string> ids;
  std::int64_t ignored = 0;
};

// With active users {a, b} and the posted values a, a, x, the result is ids {a} and ignored 1.
// Fields of other names are skipped without being counted.
PostedIDs postedIDs(http::Context& ctx, std::string_view field, const std::unordered_set<std::string>& active) {
  PostedIDs out;
  for (const auto& [name, value] : ctx.request().form().values()) {
    if (name != field) continue;
    if (active.contains(value)) {
      out.ids.insert(value);
    } else {
      ++out.ignored;
    }
  }
  return out;
}

// Only 1 takes the singular: "0 recipients", "1 recipient", "2 recipients".
std::string recipientsText(std::int64_t n) {
  return std::to_string(n) + (n == 1 ? " recipient" : " recipients");
}

std::string peopleText(std::int64_t n) { return std::to_string(n) + (n == 1 ? " person" : " people"); }

// "Sales", "Sales and Support", "Sales, Support and Finance".
std::string namesText(const std::vector<db::Group>& groups) {
  std::string out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // The separator goes before a name, so the first has none; i + 1 equals the size only at the
    // last name, which gets " and " instead of a comma.
    if (i > 0) out += i + 1 == groups.size() ? " and " : ", ";
    out += groups[i].Name;
  }
  return out;
}

constexpr std::string_view kDueDateError = "Due dates must be dates such as 2025-03-31";

// The status page's filters as its links name them; anything else is no filter.
std::string statusFilter(std::string_view value) {
  // The allow-list matters because keepMatching compares the filter with status names: "blue"
  // would match nobody and empty the list, while the empty string filters nothing.
  return value == "green" || value == "yellow" || value == "red" || value == pages::kFilterOverdue ||
                 value == pages::kFilterDueThisWeek
             ? std::string(value)
             : std::string();
}

}  // namespace

// Erases from the caller's list everyone who fails the filter or the search, so a recipient has to
// pass both to stay. Callers that need totals over all recipients must count them first. dueFor
// supplies the date that applies to a user, an own date before the document's.
void AssignmentsArea::keepMatching(std::vector<store::RecipientProgress>& recipients, std::string_view filter,
                                   std::string_view search, const DueFor& dueFor, base::Time now) {
  // Lowered once here and compared with lowered names and emails, which makes the search ignore
  // case.
  const std::string needle = base::ToLower(search);
  std::erase_if(recipients, [&](const store::RecipientProgress& p) {
    if (filter == pages::kFilterOverdue || filter == pages::kFilterDueThisWeek) {
      const bool acknowledged = p.AcknowledgedAt.has_value();
      const std::optional<base::Time> due = dueFor(p.User.ID);
      // The two due filters never keep an archived recipient, whereas the colour filters below do
      // not look at that state.
      const bool kept = !p.User.DeletedAt && (filter == pages::kFilterOverdue
                                                  ? store::isOverdue(due, acknowledged, now)
                                                  : store::isDueThisWeek(due, acknowledged, now));
      if (!kept) return true;
    } else if (!filter.empty() && store::statusName(p.status()) != filter) {
      return true;
    }
    // The filter has been passed and there is no search text, so the recipient stays.
    if (needle.empty()) return false;
    // Erased only if neither field contains the text. A missing email is searched as empty text,
    // which cannot contain a non-empty needle.
    return base::ToLower(p.User.Name).find(needle) == std::string::npos &&
           base::ToLower(p.User.Email.value_or("")).find(needle) == std::string::npos;
  });
}

// Only the search and the group come from the query; the other view fields keep their defaults, so
// the page is rendered without an error.
void AssignmentsArea::handleAdminDocumentAssignForm(http::Context& ctx) {
  auto& req = ctx.request();
  AssignView view;
  view.search = base::TrimSpace(req.Query("q"));
  view.group = base::TrimSpace(req.Query("group"));
  renderAssignPage(ctx, findDocumentByParam(ctx, documents_), view);
}

// Serves the plain page as well as the one shown after a refused due date. The view carries what
// was typed or ticked; users, groups and stored dates are read afresh, so a refused form appears
// over current data.
void AssignmentsArea::renderAssignPage(http::Context& ctx, const db::Document& doc, const AssignView& view) {
  pages::DocumentAssignPage page;
  page.Document = doc;
  page.DueAt = deadlines_.forDocument(page.Document.ID).DueAt;
  page.Groups = groups_.list();
  page.LiveGroups = groups_.liveGroups(page.Document.ID);
  page.Search = view.search;
  // A group that no longer exists filters nothing.
  if (std::any_of(page.Groups.begin(), page.Groups.end(), [&](const db::Group& g) { return g.ID == view.group; })) {
    page.GroupFilter = view.group;
  }
  // The typed text is put back as it was, even when it is no date. The flag beside it is set by
  // the group form's refusal and tells the two forms' dates apart.
  page.SelectionDueDate = view.dueDate;
  page.GroupDueDate = view.groupDueDate;
  page.DueDateError = view.error;
  page.CheckedGroups = view.checkedGroups;
  page.LiveChecked = view.live;
  const std::map<std::string, base::Time> own = deadlines_.overrides(page.Document.ID);
  std::unordered_set<std::string> members;
  // Members are loaded only for a group that was found above; without one the set stays empty and
  // is not consulted.
  if (!page.GroupFilter.empty()) members = groups_.memberIDs(page.GroupFilter);
  const std::string needle = base::ToLower(page.Search);
  std::vector<store::RecipientProgress> candidates = assignments_.candidates(page.Document.ID);
  // Counts all candidates before the group and the search narrow them down.
  page.ActiveUsers = static_cast<std::int64_t>(candidates.size());
  page.Users.reserve(candidates.size());
  for (store::RecipientProgress& p : candidates) {
    const bool shown =
        (page.GroupFilter.empty() || members.contains(p.User.ID)) &&
        (needle.empty() || base::ToLower(p.User.Name).find(needle) != std::string::npos ||
         base::ToLower(p.User.Email.value_or("")).find(needle) != std::string::npos);
    if (!shown) {
      // Assigned people hidden by the filter are counted, because the picker posts only the rows
      // it shows and a save leaves the others untouched.
      page.HiddenAssigned += p.Assigned ? 1 : 0;
      continue;
    }
    // Holds an own due date only. Without one it stays empty instead of taking the document's
    // date, which the page has separately.
    std::optional<base::Time> due;
    if (const auto it = own.find(p.User.ID); it != own.end()) due = it->second;
    // A refused save shows the boxes as they were posted, not as they are stored.
    const bool ticked = view.posted ? view.checked.contains(p.User.ID) : p.Assigned;
    // The user is moved out of the candidate here, so everything that needs its ID is worked out
    // before. The stored assignment goes along beside the tick, as the two can differ after a
    // refused save.
    page.Users.push_back({std::move(p.User), ticked, p.AcknowledgedAt, p.LastAccess, due, p.Assigned});
  }
  // An error in the view means a refused form and is answered with 422, though the page is still
  // rendered in full.
  renderer_.render(ctx, view.error.empty() ? 200 : 422, page);
}

// One route both assigns and removes whole groups. The chosen groups are resolved first because
// both actions and their messages need them.
void AssignmentsArea::handleAdminDocumentAssignGroup(http::Context& ctx) {
  const db::Document doc = findDocumentByParam(ctx, documents_);
  const std::string assignPath = "/admin/documents/" + doc.ID + "/assign";
  auto& req = ctx.request();
  std::vector<db::Group> chosen;
  // Does two jobs: it filters out repeated ids, and after a refusal it tells the page which group
  // boxes were ticked.
  std::set<std::string> seen;
  for (const auto& [name, value] : req.form().values()) {
    if (name != "group_id") continue;
    const auto id = base::ParseUUID(base::TrimSpace(value));
    // Values that are not UUIDs and repeats are skipped. An id that is new but belongs to no group
    // is dropped by the lookup on the next line.
    if (!id || !seen.insert(*id).second) continue;
    if (auto group = groups_.find(*id)) chosen.push_back(std::move(*group));
  }
  if (chosen.empty()) return renderer_.redirectFlash(ctx, assignPath, kFlashError, "Choose a group");
  std::vector<std::string> ids;
  for (const db::Group& g : chosen) ids.push_back(g.ID);
  // Removal needs neither a date nor the live flag, so it is handled before they are read and a
  // malformed date cannot block it.
  if (req.FormValue("action") == "remove") {
    const std::int64_t removed = groups_.unassignDocument(doc.ID, ids);
    return renderer_.redirectFlash(ctx, assignPath, kFlashSuccess,
                                   "Removed " + recipientsText(removed) + " of " + namesText(chosen) +
                                       "; their acknowledgments are kept");
  }
  const bool live = req.FormValue("live") == "on";
  bool invalid = false;
  const std::string dueText(base::TrimSpace(req.FormValue("due_date")));
  // A field left blank also yields no date, so only the invalid flag tells malformed text apart
  // from it.
  const std::optional<base::Time> due = dueDateField(dueText, invalid);
  if (invalid) {
    AssignView view;
    view.dueDate = dueText;
    view.groupDueDate = true;
    view.error = std::string(kDueDateError);
    view.checkedGroups = seen;
    view.live = live;
    return renderAssignPage(ctx, doc, view);
  }
  const std::int64_t assigned = groups_.assignDocument(doc.ID, ids, live, due);
  std::string message = "Assigned " + recipientsText(assigned) + " of " + namesText(chosen);
  if (live) message += "; members who join later are assigned too";
  // A past date is saved all the same and only warned about. The warning goes under the error key,
  // beside the success message of the redirect, and is left out when nobody was assigned.
  if (due && assigned > 0 && *due < base::Now()) renderer_.setFlash(ctx, kFlashError, kPastDueWarning);
  renderer_.redirectFlash(ctx, assignPath, kFlashSuccess, message);
}

void AssignmentsArea::handleAdminDocumentStopLive(http::Context& ctx) {
  const db::Document doc = findDocumentByParam(ctx, documents_);
  const std::string assignPath = "/admin/documents/" + doc.ID + "/assign";
  const auto id = base::ParseUUID(base::TrimSpace(ctx.request().FormValue("group_id")));
  // The group lookup runs only for an id that parsed; otherwise the result is simply empty.
  const auto group = id ? groups_.find(*id) : std::nullopt;
  // One message answers three cases: an unreadable id, an unknown group, and a group that exists
  // but is not live for this document. stopLive is called only after the group was found.
  if (!group || !groups_.stopLive(doc.ID, group->ID)) {
    return renderer_.redirectFlash(ctx, assignPath, kFlashError, "This group is not assigned live");
  }
  renderer_.redirectFlash(ctx, assignPath, kFlashSuccess,
                          "Stopped assigning new members of " + group->Name + "; existing assignments are kept");
}

// Two kinds of form arrive here. The picker sends the earlier and the present state of the rows it
// showed, and only the difference is applied; the other kind sends a complete selection. Both are
// narrowed to active users, so assignments of archived people are not changed through either.
void AssignmentsArea::handleAdminDocumentAssignSubmit(http::Context& ctx) {
  const db::Document doc = findDocumentByParam(ctx, documents_);
  const auto active = users_.activeIDs();
  auto& req = ctx.request();
  // Compares only the start of the header, since a multipart type is followed by its boundary
  // parameter.
  const bool multipart = base::AsciiStartsWithFold(req.Header("Content-Type"), "multipart/form-data");
  const bool all = req.FormValue("assign_all") == "on";
  const std::string statusPath = "/admin/documents/" + doc.ID + "/status";
  // The picker posts what each shown row was and is; a form without it (a script, an older
  // page) posts the whole selection, which replaces the active users' assignments.
  if (multipart && req.FormValue("picker") == "1") {
    const PostedIDs checked = postedIDs(ctx, "user_ids", active);
    const PostedIDs was = postedIDs(ctx, "was", active);
    bool invalid = false;
    const std::string dueText(base::TrimSpace(req.FormValue("due_date")));
    const std::optional<base::Time> due = dueDateField(dueText, invalid);
    if (invalid) {
      AssignView view;
      view.search = base::TrimSpace(req.FormValue("q"));
      view.group = base::TrimSpace(req.FormValue("group"));
      view.dueDate = dueText;
      view.error = std::string(kDueDateError);
      // Marks the ticks as posted, so the page shows them instead of the stored assignments.
      view.posted = true;
      view.checked = checked.ids;
      return renderAssignPage(ctx, doc, view);
    }
    std::set<std::string> add, remove;
    if (all) {
      // Takes in every active user, including those a filter had hidden, and leaves the remove set
      // empty.
      add.insert(active.begin(), active.end());
    } else {
      // With was {a, b} and checked {b, c}, add becomes {c} and remove {a}. b is in both and is
      // left alone, so a change another request made to it since the page was shown survives.
      std::set_difference(checked.ids.begin(), checked.ids.end(), was.ids.begin(), was.ids.end(),
                          std::inserter(add, add.end()));
      std::set_difference(was.ids.begin(), was.ids.end(), checked.ids.begin(), checked.ids.end(),
                          std::inserter(remove, remove.end()));
    }
    const store::AssignmentChange done = assignments_.change(doc.ID, add, remove, due);
    std::string message = "Assignments updated: ";
    // The message uses the counts the store reports, not the sizes of the two sets.
    if (done.Added == 0 && done.Removed == 0) {
      message += "nothing changed";
    } else {
      message += std::to_string(done.Added) + " added, " + std::to_string(done.Removed) + " removed";
    }
    // Ticks of people archived since the page was shown change nothing; say so.
    if (const std::int64_t stale = all ? 0 : checked.ignored; stale > 0) {
      message += "; " + peopleText(stale) + " no longer active left out";
    }
    if (due && done.Added > 0 && *due < base::Now()) renderer_.setFlash(ctx, kFlashError, kPastDueWarning);
    return renderer_.redirectFlash(ctx, statusPath, kFlashSuccess, message);
  }

  std::set<std::string> selected;
  if (all) {
    selected.insert(active.begin(), active.end());
  } else if (multipart) {
    selected = postedIDs(ctx, "user_ids", active).ids;
  }
  // Own due dates, checked before anything is saved: a refusal changes nothing.
  std::map<std::string, std::optional<base::Time>> due;
  bool invalid = false;
  bool past = false;
  const base::Time now = base::Now();
  for (const std::string& id : selected) {
    // Tells a date field that was posted blank from one that was not posted: the first puts the
    // user into the map without a date, the second leaves the user out of it.
    if (!req.form().Has("due_" + id)) continue;
    due[id] = dueDateField(req.FormValue("due_" + id), invalid);
    // One past date among all the selected users is enough for the warning; users without a date
    // do not count.
    past = past || (due[id] && *due[id] < now);
  }
  if (invalid) {
    return renderer_.redirectFlash(ctx, "/admin/documents/" + doc.ID + "/assign", kFlashError,
                                   std::string(kDueDateError));
  }
  // The assignments are written before the own due dates, so a newly selected user is already
  // assigned when the date arrives.
  assignments_.replaceActive(doc.ID, selected);
  deadlines_.setOverrides(doc.ID, due);
  if (past) renderer_.setFlash(ctx, kFlashError, kPastDueWarning);
  renderer_.redirectFlash(ctx, statusPath, kFlashSuccess, "Assignments updated");
}

// Works in a fixed order: the counts cover all recipients, then the list is filtered and cut to
// one page, and only those rows get links. Filtering erases from the same list, so moving it ahead
// of the counting would change the totals. Archived documents are shown too, without
// confirmations, links or runs.
void AssignmentsArea::handleAdminDocumentStatus(http::Context& ctx) {
  pages::DocumentStatusPage page;
  page.Document = findAnyDocumentByParam(ctx, documents_);
  const bool archived = page.Document.DeletedAt.has_value();
  std::vector<store::RecipientProgress> recipients = assignments_.recipients(page.Document.ID);
  if (!archived) {
    // What Notify All and Notify Pending would send, asked in the browser before they do.
    std::vector<db::User> everyone, pending;
    for (const store::RecipientProgress& p : recipients) {
      if (p.User.DeletedAt) continue;
      everyone.push_back(p.User);
      if (!p.AcknowledgedAt) pending.push_back(p.User);
    }
    // Kept in a local so that the pointer handed to both calls below stays valid until they are
    // done.
    const auto dispatcher = channels_.current();
    const bool announcements = links_.config()()->ChatAnnouncements();
    page.NotifyAllConfirm = delivery::describeRun(dispatcher.get(), announcements, everyone);
    page.NotifyPendingConfirm = delivery::describeRun(dispatcher.get(), announcements, pending);
  }
  page.DueAt = deadlines_.forDocument(page.Document.ID).DueAt;
  const std::map<std::string, base::Time> own = deadlines_.overrides(page.Document.ID);
  const base::Time now = base::Now();
  // An own due date wins over the document's. If neither exists the result is empty, and such a
  // recipient has no date to be judged by.
  const auto dueFor = [&](const std::string& userID) {
    const auto it = own.find(userID);
    return it != own.end() ? std::optional<base::Time>(it->second) : page.DueAt;
  };
  for (const store::RecipientProgress& p : recipients) {
    ++page.Counts.All;
    // Archived recipients count in the total and in the colours, but not among the overdue.
    switch (p.status()) {
      case store::RecipientStatus::kGreen:
        ++page.Counts.Green;
        break;
      case store::RecipientStatus::kYellow:
        ++page.Counts.Yellow;
        break;
      case store::RecipientStatus::kRed:
        ++page.Counts.Red;
        break;
    }
    if (!p.User.DeletedAt && store::isOverdue(dueFor(p.User.ID), p.AcknowledgedAt.has_value(), now)) ++page.OverdueCount;
  }

  // Where the due dates stand, by the rules the dashboard counts with.
  const auto dueThisWeek = [&](const store::RecipientProgress& p) {
    return !p.User.DeletedAt && store::isDueThisWeek(dueFor(p.User.ID), p.AcknowledgedAt.has_value(), now);
  };
  const bool hasDueDates = page.DueAt.has_value() || !own.empty();
  // With no date on the document and no own dates, nobody can be due, so the count is left as it
  // is.
  if (hasDueDates) {
    for (const store::RecipientProgress& p : recipients) page.Counts.DueThisWeek += dueThisWeek(p) ? 1 : 0;
  }

  // Up to one page, every recipient is shown and the query is not read, unless it names a filter
  // (the dashboard's links do): the page is the same as it always was. Beyond, or with a filter,
  // a page of those matching the filter and the search.
  std::size_t first = 0, end = recipients.size();
  auto& req = ctx.request();
  const std::string_view asked = base::TrimSpace(req.Query("status"));
  const bool dueFilter = asked == pages::kFilterOverdue || asked == pages::kFilterDueThisWeek;
  // An unknown status does not switch paging on: a short list opened with status=blue still shows
  // everyone.
  page.Paged = page.Counts.All > pages::Listing::kPageSize || asked == "green" || asked == "yellow" ||
               asked == "red" || dueFilter;
  // Also true while a due filter is in use on a document that has no dates.
  page.DueFilters = hasDueDates || dueFilter;
  if (page.Paged) {
    page.List = pages::Listing::FromQuery("/admin/documents/" + page.Document.ID + "/status", req.Query("q"),
                                          req.Query("page"), req.Query("status"));
    // The list takes the raw query text, so an unknown name is cleared here before keepMatching
    // sees it.
    page.List.Filter = statusFilter(page.List.Filter);
    keepMatching(recipients, page.List.Filter, page.List.Search, dueFor, now);
    page.List.Total = static_cast<std::int64_t>(recipients.size());
    // Needs the total of the filtered list, which is why it follows the filtering, and has to come
    // before the offset is used.
    page.List.clampPage();
    // Both bounds are capped at the list's size, so a partly filled last page ends early: with a
    // page size of 50, offset 100 and 120 matches, the rows are 100 to 119.
    first = std::min(recipients.size(), static_cast<std::size_t>(page.List.offset()));
    end = std::min(recipients.size(), first + static_cast<std::size_t>(pages::Listing::kPageSize));
  }

  // Links are signed for the rows shown only.
  const std::string host = requestHost(ctx);
  std::map<std::string, store::EarlierAcknowledgment> earlier;
  // A first version has nothing before it, so both queries are skipped and every row's earlier
  // acknowledgment stays empty.
  if (page.Document.Version > 1) {
    earlier = assignments_.earlierAcknowledgments(page.Document.ID);
    page.Versions = documents_.versions(page.Document.ID);
  }
  for (std::size_t i = first; i < end; ++i) {
    store::RecipientProgress& p = recipients[i];
    // Archived documents and recipients get no link: it would not work.
    const std::optional<base::Time> due = dueFor(p.User.ID);
    std::string link =
        archived || p.User.DeletedAt ? "" : links_.personalLink(page.Document, p.User.ID, host, due);
    // Links of recipients with a later due date live longer: the page names the earliest end.
    if (!link.empty()) {
      // The first expiry found is taken as it is, and later ones replace it only when they are
      // earlier. A link without an expiry changes nothing.
      if (const auto expires = links_.expiryOf(link); expires && (!page.LinksExpire || *expires < *page.LinksExpire))
        page.LinksExpire = expires;
    }
    // Status, overdue state and earlier acknowledgment are worked out before the row is built,
    // because building it moves the user out of the recipient.
    const store::RecipientStatus status = p.status();
    const bool overdue = !p.User.DeletedAt && store::isOverdue(due, p.AcknowledgedAt.has_value(), now);
    const auto before = earlier.find(p.User.ID);
    page.Rows.push_back({std::move(p.User), p.AcknowledgedAt, p.LastAccess, std::move(link), status, due, overdue,
                         before == earlier.end() ? std::nullopt
                                                 : std::optional<store::EarlierAcknowledgment>(before->second),
                         p.DocumentOpenedAt});
  }
  if (!archived) page.Runs = outbox_.runsInProgress(page.Document.ID);
  renderer_.render(ctx, 200, page);
}

}  // namespace veridy::server

namespace veridy::server {

// Applies one action to many recipients of the status page. It settles who is meant, by filter or
// by ticks, then branches on the action; every branch returns to the page it came from.
void AssignmentsArea::handleAdminDocumentRecipients(http::Context& ctx) {
  const db::Document doc = findDocumentByParam(ctx, documents_);
  auto& req = ctx.request();
  // Back to the page the action was taken on, with its colour and search.
  pages::Listing back = pages::Listing::FromQuery("/admin/documents/" + doc.ID + "/status", req.FormValue("q"),
                                                  req.FormValue("page"), statusFilter(req.FormValue("status")));
  // Built once at the start, since refusals and successes alike lead back to it.
  const std::string backURL = back.url(back.Page);

  // The recipients the action can apply to: assigned and active.
  std::vector<store::RecipientProgress> recipients = assignments_.recipients(doc.ID);
  // Removed before the ticks are compared, so a ticked person who has since been archived counts
  // as stale.
  std::erase_if(recipients, [](const store::RecipientProgress& p) { return p.User.DeletedAt.has_value(); });
  std::int64_t stale = 0;
  const std::optional<base::Time> documentDue = deadlines_.forDocument(doc.ID).DueAt;
  const std::map<std::string, base::Time> own = deadlines_.overrides(doc.ID);
  const DueFor dueFor = [&](const std::string& userID) {
    const auto it = own.find(userID);
    return it != own.end() ? std::optional<base::Time>(it->second) : documentDue;
  };
  const base::Time now = base::Now();
  // This scope works out the matches again from the filter and the search, across all pages, and
  // ignores the ticks. With neither set it means every active recipient, and stale stays 0.
  if (req.FormValue("scope") == "matching") {
    keepMatching(recipients, back.Filter, back.Search, dueFor, now);
  } else {
    std::set<std::string> chosen;
    for (const auto& [name, value] : req.form().values()) {
      if (name == "user_ids") chosen.insert(value);
    }
    // Counts distinct ids, as the set has merged repeats. With 5 ticked and 3 of them still active
    // recipients, stale becomes 2.
    const std::size_t asked = chosen.size();
    std::erase_if(recipients, [&](const store::RecipientProgress& p) { return !chosen.contains(p.User.ID); });
    // Unassigned or archived since the page was shown: nothing to do for them.
    stale = static_cast<std::int64_t>(asked - recipients.size());
  }
  // Also ends a request whose filter matches nobody, before any action is looked at.
  if (recipients.empty()) {
    return renderer_.redirectFlash(ctx, backURL, kFlashError,
                                   stale > 0 ? "The selected recipients are no longer assigned; nothing was changed"
                                             : "Select at least one recipient");
  }
  std::string staleNote;
  if (stale > 0) staleNote = "; " + peopleText(stale) + " no longer assigned left out";

  const std::string action(req.FormValue("action"));
  if (action == "remind") {
    std::vector<db::User> users;
    users.reserve(recipients.size());
    // The users may be moved out of the list because this branch always returns before the ids are
    // collected from it further down.
    for (store::RecipientProgress& p : recipients) users.push_back(std::move(p.User));
    const auto sent = reminders_.remindNow(doc, users, dueFor, now);
    // An empty result means that there is no channel to send through, unlike a run that reminded
    // nobody, which is reported as a success with its counts.
    if (!sent) return renderer_.redirectFlash(ctx, backURL, kFlashError, "No notification channels configured");
    std::string message = sent->reminded == 0 ? std::string("No reminders were sent")
                                              : "Reminder queued for " + recipientsText(sent->reminded);
    if (sent->acknowledged > 0) message += "; " + std::to_string(sent->acknowledged) + " already acknowledged";
    if (sent->unreachable > 0) {
      message += "; " + std::to_string(sent->unreachable) + (sent->unreachable == 1 ? " has" : " have") +
                 " no channel";
    }
    return renderer_.redirectFlash(ctx, backURL, kFlashSuccess, message + staleNote);
  }
  std::set<std::string> ids;
  for (const store::RecipientProgress& p : recipients) ids.insert(p.User.ID);
  if (action == "unassign") {
    // Nothing is added, so no due date is passed; the message counts what the store actually
    // removed.
    const store::AssignmentChange done = assignments_.change(doc.ID, {}, ids, std::nullopt);
    return renderer_.redirectFlash(
        ctx, backURL, kFlashSuccess,
        "Unassigned " + recipientsText(done.Removed) + "; their acknowledgments are kept" + staleNote);
  }
  if (action == "due") {
    bool invalid = false;
    const std::optional<base::Time> due = dueDateField(base::TrimSpace(req.FormValue("due_date")), invalid);
    if (invalid) return renderer_.redirectFlash(ctx, backURL, kFlashError, std::string(kDueDateError));
    std::map<std::string, std::optional<base::Time>> dueByUser;
    // A blank date is written for each id as well: it clears the own due date, and the message
    // then says that the document's date applies.
    for (const std::string& id : ids) dueByUser[id] = due;
    deadlines_.setOverrides(doc.ID, dueByUser);
    if (due && *due < now) renderer_.setFlash(ctx, kFlashError, kPastDueWarning);
    const std::string who = recipientsText(static_cast<std::int64_t>(ids.size()));
    return renderer_.redirectFlash(ctx, backURL, kFlashSuccess,
                                   (due ? "Due date set to " + base::FormatDueDate(*due) + " for " + who
                                        : "Own due date cleared for " + who + "; the document due date applies") +
                                       staleNote);
  }
  // Reached when the action is missing or unknown; nothing has been changed by then.
  renderer_.redirectFlash(ctx, backURL, kFlashError, "Choose an action");
}

}  // namespace veridy::server
