/*
 * Decides what a page's web view may do: where it navigates, which links leave for the user's
 * browser, where downloads land, who gets the microphone and how files dropped from outside reach
 * the page. install_page_policies connects handlers that share one PolicyData per view, while
 * downloads are hooked once per web context. The drag handlers pass their state along in
 * DropState, from motion through drop to the received data. MicrophoneGate answers from a kept
 * "yes" or queues requests behind one dialog, whose response settles them together.
 */
#include "shell/webview_policy_gtk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "util/file.hpp"
#include "util/log.hpp"

namespace quenza {

namespace {

std::shared_ptr<spdlog::logger> policy_log() { return log::get("quenza_lib::shell"); }

// Shared by the handlers of one view; mic and drop are borrowed pointers, not owned.
struct PolicyData {
  std::string origin;
  LinkLauncher launcher;
  MicrophoneGate* mic;
  PageEmitter emit;
  DropState* drop;
};

// An empty result from check_link counts as accepted; mailto: is then excluded, so such links are
// dropped instead of launched.
bool is_web_link(const std::string& uri) { return !check_link(uri) && !uri.starts_with("mailto:"); }

// Exceptions from the launcher end here as a warning, because the callers are C callbacks of GTK,
// which an exception must not unwind through.
void open_outside(const PolicyData& d, const std::string& uri) {
  if (!is_web_link(uri)) return;
  try {
    d.launcher(uri);
  } catch (const std::exception& e) {
    policy_log()->warn("could not open a link: {}", e.what());
  }
}

// Each path makes a decision and returns TRUE, so WebKit's own default never runs. The order
// matters: new windows are settled before the blob:, data: and same-origin tests, so even an
// address of our own origin cannot open a second window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* d = static_cast<PolicyData*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response))
      webkit_policy_decision_download(decision);
    else
      webkit_policy_decision_use(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // window.open and target=_blank: web links go to the browser, nothing
    // else opens.
    open_outside(*d, uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (uri.starts_with("blob:") || uri.starts_with("data:")) {
    // A page-made file (an <a download> of a blob or data address) is saved,
    // never shown in place of the page.
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  // about:blank contains no "://", so origin_of gives "" for it and it has to be named separately.
  if (origin_of(uri) == d->origin || uri == "about:blank") {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Without a click or key press behind it, a navigation to a foreign address is dropped, so a
  // script cannot push the user's browser to other sites by itself.
  if (webkit_navigation_action_is_user_gesture(action)) open_outside(*d, uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Only audio-only requests from a page of our origin reach the gate. A request for camera and
// microphone together is denied, as is any request while the view has no address. TRUE also covers
// the case where decide answers later.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* d = static_cast<PolicyData*>(data);
  const char* current = webkit_web_view_get_uri(view);
  bool ours = current && origin_of(current) == d->origin;
  if (ours && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_audio_device(media) &&
        !webkit_user_media_permission_is_for_video_device(media)) {
      d->mic->decide(request);
      return TRUE;
    }
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

// Dropped files: a text/uri-list drag from outside is ours; drags inside the
// page stay WebKit's.
bool carries_uri_list(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

Json position(double x, double y) { return Json{{"x", x}, {"y", y}}; }

// The first motion sends enter and then over; later ones send only over. A drag with a source
// widget started in this application, so FALSE hands it on to WebKit's own handling.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer data) {
  auto* d = static_cast<PolicyData*>(data);
  if (!carries_uri_list(context) || gtk_drag_get_source_widget(context)) return FALSE;
  d->drop->x = x;
  d->drop->y = y;
  if (!d->drop->inside) {
    d->drop->inside = true;
    d->emit(kDragEnter, Json{{"paths", Json::array()}, {"position", position(x, y)}});
  }
  d->emit(kDragOver, Json{{"position", position(x, y)}});
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

struct LeaveCheck {
  WebKitWebView* view;  // referenced until the check ran
  PolicyData* data;
};

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* d = static_cast<PolicyData*>(data);
  if (!d->drop->inside) return;
  // This signal has no return value to claim it with, so it is stopped by name; otherwise WebKit
  // would handle the leave of a drag it was never shown.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave right before every drop: decide once the drop had its
  // chance to arrive.
  auto* check = new LeaveCheck{WEBKIT_WEB_VIEW(g_object_ref(widget)), d};
  // By the time the idle call runs, a drop has either set dropping or already cleared inside, and
  // no leave event is sent. Only a drag that really left still has inside set and dropping unset.
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* c = static_cast<LeaveCheck*>(p);
        if (!gtk_widget_in_destruction(GTK_WIDGET(c->view)) && c->data->drop->inside &&
            !c->data->drop->dropping) {
          c->data->drop->inside = false;
          c->data->emit(kDragLeave, Json::object());
        }
        g_object_unref(c->view);
        delete c;
        return G_SOURCE_REMOVE;
      },
      check);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer data) {
  auto* d = static_cast<PolicyData*>(data);
  if (!d->drop->inside || !carries_uri_list(context)) return FALSE;
  // Set before the data is requested, since on_drag_data_received ignores data that arrives
  // without it.
  d->drop->dropping = true;
  d->drop->x = x;
  d->drop->y = y;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* d = static_cast<PolicyData*>(data);
  if (!d->drop->dropping) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  Json paths = Json::array();
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u; ++u) {
      // Addresses that are not local files give null and are skipped, so the drop event may carry
      // an empty path list.
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.push_back(std::string(path));
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  // Both flags are reset before the event goes out, so the next drag starts with a fresh enter.
  d->drop->dropping = false;
  d->drop->inside = false;
  d->emit(kDragDrop, Json{{"paths", paths}, {"position", position(d->drop->x, d->drop->y)}});
  // The FALSE tells the source not to delete its files: a drop copies, it does not move.
  gtk_drag_finish(context, TRUE, FALSE, time);
}

std::filesystem::path downloads_dir() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir && *dir) return dir;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// Claims a name of the page's suggestion that exists nowhere in `dir` yet
// ("report.pdf", then "report (1).pdf", ...) by creating it empty, so two
// downloads deciding at once never pick the same file. Empty path when the
// folder cannot be written.
std::filesystem::path claim_download_path(const std::filesystem::path& dir, std::string name) {
  // Keeps the name a single visible entry inside `dir`: "../a.txt" becomes ".._a.txt" and then,
  // without its leading dots, "_a.txt". The unsigned cast leaves UTF-8 bytes of 0x80 and above
  // untouched.
  for (char& c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  if (name.empty()) name = "download";
  std::filesystem::path base(name);
  std::string stem = base.stem().string(), ext = base.extension().string();
  // Only the last extension stays behind the number: "a.tar.gz" is followed by "a.tar (1).gz".
  // O_EXCL checks and creates in one step; a taken name moves on to the next number, while any
  // other error ends the search at once.
  for (int n = 0; n < 10000; ++n) {
    std::filesystem::path candidate =
        dir / (n == 0 ? name : fmt::format("{} ({}){}", stem, n, ext));
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) return {};
  }
  return {};
}

void on_download_failed(WebKitDownload* download, GError*, gpointer) {
  // The claimed name goes away with the failed download instead of staying
  // behind as an empty or partial file.
  if (const char* uri = webkit_download_get_destination(download)) {
    if (gchar* path = g_filename_from_uri(uri, nullptr, nullptr)) {
      ::unlink(path);
      g_free(path);
    }
  }
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  std::filesystem::path dir = downloads_dir();
  std::error_code ec;
  // The error is ignored because a missing folder makes the claim below fail, which is logged and
  // cancels the download.
  std::filesystem::create_directories(dir, ec);
  std::filesystem::path target = claim_download_path(dir, suggested ? suggested : "");
  if (target.empty()) {
    policy_log()->warn("could not save a download in {}", dir.string());
    webkit_download_cancel(download);
    return TRUE;
  }
  if (gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr)) {
    // The empty file just claimed is ours to replace.
    webkit_download_set_allow_overwrite(download, TRUE);
    // The destination is set as a file URI, which on_download_failed turns back into a path to
    // remove the file.
    webkit_download_set_destination(download, uri);
    g_free(uri);
  }
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_set_allow_overwrite(download, FALSE);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
}

}  // namespace

std::string origin_of(const std::string& uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) return {};
  auto host_end = uri.find_first_of("/?#", scheme_end + 3);
  return uri.substr(0, host_end);
}

void install_page_policies(WebKitWebView* view, const std::string& page_origin,
                           LinkLauncher launcher, MicrophoneGate* mic, PageEmitter emit,
                           DropState* drop) {
  WebKitWebContext* context = webkit_web_view_get_context(view);
  // Windows share a context, so it is marked once connected; a second connection would attach the
  // download handlers twice to each download.
  if (!g_object_get_data(G_OBJECT(context), "quenza-downloads")) {
    g_object_set_data(G_OBJECT(context), "quenza-downloads", GINT_TO_POINTER(1));
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
  }
  // Owned by the decide-policy connection below, whose destroy notify deletes it; the other
  // handlers only borrow it.
  auto* data = new PolicyData{page_origin, std::move(launcher), mic, std::move(emit), drop};
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy), data,
                        [](gpointer p, GClosure*) { delete static_cast<PolicyData*>(p); },
                        GConnectFlags(0));
  g_signal_connect(view, "create", G_CALLBACK(on_create), data);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), data);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), data);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), data);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), data);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), data);
}

MicrophoneGate::MicrophoneGate(std::filesystem::path data_dir)
    : m_file(data_dir / "microphone-permission.json") {}

// Parsing runs without exceptions: a missing file, broken JSON or a "granted" that is not a
// boolean all read as no answer, which leads to the dialog.
std::optional<bool> MicrophoneGate::stored() const {
  auto text = read_file(m_file);
  if (!text) return std::nullopt;
  Json doc = Json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("granted") || !doc["granted"].is_boolean())
    return std::nullopt;
  return doc["granted"].get<bool>();
}

void MicrophoneGate::store(bool granted) const {
  std::error_code ec;
  std::filesystem::create_directories(m_file.parent_path(), ec);
  std::string text = dump_json(Json{{"granted", granted}});
  // Not kept, the answer is asked for again at the next request: nothing lost.
  (void)write_file_atomic(m_file, text, 0600);
}

void MicrophoneGate::decide(WebKitPermissionRequest* request) {
  // Only a "yes" is kept: after a "no" the next request asks again, so that
  // the user can still allow the microphone the page asks for.
  if (stored() == true) {
    webkit_permission_request_allow(request);
    return;
  }
  // The reference keeps the request alive after the signal handler returns, until answer settles
  // it.
  m_pending.push_back(WEBKIT_PERMISSION_REQUEST(g_object_ref(request)));
  // A dialog is already open, and its answer will settle this request too.
  if (m_asking) return;
  m_asking = true;
  GtkWindow* parent = m_parent ? m_parent() : nullptr;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT,
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                             kUsageText);
  gtk_window_set_title(GTK_WINDOW(dialog), "Quenza");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Don’t Allow", GTK_RESPONSE_REJECT, "OK",
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // Runs later from the main loop, not inside decide. Closing the dialog by other means gives a
  // different response code, which counts as a "no".
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer self) {
                     gtk_widget_destroy(GTK_WIDGET(d));
                     static_cast<MicrophoneGate*>(self)->answer(response == GTK_RESPONSE_ACCEPT);
                   }),
                   this);
  gtk_widget_show(dialog);
}

// Gives the one answer to each waiting request and drops the reference decide took on it.
void MicrophoneGate::answer(bool granted) {
  m_asking = false;
  store(granted);
  for (WebKitPermissionRequest* request : m_pending) {
    if (granted)
      webkit_permission_request_allow(request);
    else
      webkit_permission_request_deny(request);
    g_object_unref(request);
  }
  m_pending.clear();
}

}  // namespace quenza
