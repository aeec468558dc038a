/*
 * Implements the native dialogs with GTK 3. Each call builds its dialog on the GTK thread through
 * invoke_on_gtk() while the calling thread waits on a future; the dialog's "response" signal later
 * sets the promise behind it, frees the signal's data and releases the dialog. open() and save()
 * share run_chooser() and give it two closures, one that makes the chooser and one that reads its
 * result, while message() does the same steps itself with a message dialog. None of the three may
 * be called on the GTK thread, since waiting there would stop the loop that delivers the response.
 */
#include <gtk/gtk.h>

#include <future>

#include "shell/gtk_invoke.hpp"
#include "shell/window_gtk.hpp"
#include "util/error.hpp"

namespace quenza {

namespace {

// "*.[mM][dD]": GTK 3 file filters match patterns case-sensitively.
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      pattern += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      pattern += ']';
    } else {
      // Digits and dots have no case and are copied: "mp3" gives "*.[mM][pP]3".
      pattern += c;
    }
  }
  return pattern;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Takes ownership of a string allocated by GLib and frees it; null becomes "".
std::string take_string(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Runs one native dialog on the GTK thread; `answer` turns its response
// into the call's result. The calling thread waits for the user.
Json run_chooser(std::function<GtkFileChooserNative*()> make,
                 std::function<Json(GtkFileChooser*)> answer) {
  struct Pending {
    std::promise<Json> result;
    std::function<Json(GtkFileChooser*)> answer;
  };
  // Owned by the signal handler, which deletes it after setting the result, because the dialog
  // stays open after the closure below has returned.
  auto* pending = new Pending{{}, std::move(answer)};
  auto future = pending->result.get_future();
  // make can be captured by reference: this function does not return before the response, which
  // comes after make() has run.
  invoke_on_gtk([&make, pending] {
    GtkFileChooserNative* dialog = make();
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                       auto* pend = static_cast<Pending*>(p);
                       // Stays null for every response but accept, so cancelling and closing give
                       // the same result.
                       Json value = nullptr;
                       if (response == GTK_RESPONSE_ACCEPT) value = pend->answer(GTK_FILE_CHOOSER(d));
                       pend->result.set_value(std::move(value));
                       delete pend;
                       g_object_unref(d);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return future.get();
}

class GtkDialogs final : public NativeDialogs {
 public:
  explicit GtkDialogs(std::function<_GtkWindow*(const std::string&)> parent_of)
      : m_parent_of(std::move(parent_of)) {}

  Json open(const std::string& parent, const OpenRequest& r) override {
    auto parent_of = m_parent_of;
    return run_chooser(
        [parent_of, parent, r] {
          GtkFileChooserAction action =
              r.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
          auto* dialog = gtk_file_chooser_native_new(r.title.empty() ? nullptr : r.title.c_str(),
                                                     parent_of(parent), action, nullptr, nullptr);
          auto* chooser = GTK_FILE_CHOOSER(dialog);
          gtk_file_chooser_set_select_multiple(chooser, r.multiple);
          if (!r.directory) add_filters(chooser, r.filters);
          if (!r.default_path.empty()) gtk_file_chooser_set_current_folder(chooser, r.default_path.c_str());
          return dialog;
        },
        [multiple = r.multiple](GtkFileChooser* chooser) -> Json {
          // The shape follows the request, not the number chosen: with multiple set, one file
          // still gives a list of one path.
          if (!multiple) return take_string(gtk_file_chooser_get_filename(chooser));
          Json paths = Json::array();
          GSList* files = gtk_file_chooser_get_filenames(chooser);
          // take_string() frees each name; g_slist_free() below frees only the list's nodes.
          for (GSList* f = files; f; f = f->next) paths.push_back(take_string(static_cast<gchar*>(f->data)));
          g_slist_free(files);
          return paths;
        });
  }

  Json save(const std::string& parent, const SaveRequest& r) override {
    auto parent_of = m_parent_of;
    return run_chooser(
        [parent_of, parent, r] {
          auto* dialog = gtk_file_chooser_native_new(r.title.empty() ? nullptr : r.title.c_str(),
                                                     parent_of(parent), GTK_FILE_CHOOSER_ACTION_SAVE,
                                                     nullptr, nullptr);
          auto* chooser = GTK_FILE_CHOOSER(dialog);
          // Off by default in GTK 3: without it an existing file would be chosen with no question.
          gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
          add_filters(chooser, r.filters);
          // "/tmp/a.md" opens /tmp with the name a.md; "a.md" and the relative "docs/a.md" set
          // only the name; "/tmp/" sets only the folder; an empty path sets neither.
          std::filesystem::path default_path(r.default_path);
          if (default_path.has_parent_path() && default_path.is_absolute())
            gtk_file_chooser_set_current_folder(chooser, default_path.parent_path().c_str());
          if (default_path.has_filename())
            gtk_file_chooser_set_current_name(chooser, default_path.filename().c_str());
          return dialog;
        },
        [](GtkFileChooser* chooser) -> Json { return take_string(gtk_file_chooser_get_filename(chooser)); });
  }

  bool message(const std::string& parent, const MessageRequest& r) override {
    // A promise can only be moved; behind a shared pointer the closure that holds it can be
    // copied.
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    auto parent_of = m_parent_of;
    invoke_on_gtk([parent_of, parent, r, promise] {
      GtkMessageType type = r.kind == "error"     ? GTK_MESSAGE_ERROR
                            : r.kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
      // The text goes through "%s", so a percent sign in it is not read as a format.
      GtkWidget* dialog = gtk_message_dialog_new(parent_of(parent), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                 type, GTK_BUTTONS_NONE, "%s", r.message.c_str());
      if (!r.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), r.title.c_str());
      if (!r.cancel_label.empty())
        gtk_dialog_add_button(GTK_DIALOG(dialog), r.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), r.ok_label.empty() ? "OK" : r.ok_label.c_str(),
                            GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      // Signal data is a plain pointer, so a heap copy of the shared pointer keeps the promise
      // alive until the response.
      auto* holder = new std::shared_ptr<std::promise<bool>>(promise);
      g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                         // Closing the dialog without a button also arrives as a response and
                         // counts as false.
                         auto* h = static_cast<std::shared_ptr<std::promise<bool>>*>(p);
                         (*h)->set_value(response == GTK_RESPONSE_OK);
                         delete h;
                         gtk_widget_destroy(GTK_WIDGET(d));
                       }),
                       holder);
      gtk_widget_show(dialog);
    });
    return future.get();
  }

 private:
  std::function<_GtkWindow*(const std::string&)> m_parent_of;
};

}  // namespace

std::shared_ptr<NativeDialogs> make_gtk_dialogs(std::function<_GtkWindow*(const std::string&)> parent_of) {
  return std::make_shared<GtkDialogs>(std::move(parent_of));
}

}  // namespace quenza
