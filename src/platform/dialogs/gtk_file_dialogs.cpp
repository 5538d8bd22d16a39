/*
 * Shows GTK's native file chooser and makes the calling thread wait for the answer. The run method
 * hands a Request holding the arguments and a promise to the default main loop; show_on_loop opens
 * the dialog there, and on_response fulfils the promise when the user is done. The Request travels
 * between these steps as a raw pointer, and on_response takes it back.
 */
#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "platform/dialogs/file_dialogs.hpp"

namespace trelvanix::platform::dialogs {

namespace {

// Both callers fill this by position, so a new or moved field means changing save_file and
// pick_folder too.
struct Request {
  GtkFileChooserAction action;
  std::string title;
  std::filesystem::path start_folder;
  std::string proposed_name;
  std::string filter_name;
  std::string filter_extension;
  std::promise<std::optional<std::filesystem::path>> answer;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the ownership that run released, so the request is deleted when this returns.
  std::unique_ptr<Request> request(static_cast<Request*>(data));
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  // Set for a cancelled dialog too, with no path, because run would otherwise keep waiting.
  request->answer.set_value(std::move(chosen));
  // Drops the reference held since gtk_file_chooser_native_new.
  g_object_unref(dialog);
}

// Runs on the event loop: shows the dialog and returns; the answer comes with
// the response signal, so no nested loop re-enters the command dispatch.
gboolean show_on_loop(gpointer data) {
  auto* request = static_cast<Request*>(data);
  const bool saving = request->action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request->title.c_str(), nullptr, request->action,
                                  saving ? "_Salvar" : "_Selecionar", "_Cancelar");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_current_folder(chooser, request->start_folder.c_str());
  if (saving) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, request->proposed_name.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request->filter_name.c_str());
    // The extension is expected without its dot: "mp4" gives "*.mp4".
    gtk_file_filter_add_pattern(filter, ("*." + request->filter_extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), request);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), FALSE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  // Removes the source after one run; keeping it would show another dialog for the same request.
  return G_SOURCE_REMOVE;
}

class GtkFileDialogs : public FileDialogs {
 public:
  std::optional<std::filesystem::path> save_file(const std::string& title,
                                                 const std::filesystem::path& start_folder,
                                                 const std::string& proposed_name,
                                                 const std::string& filter_name,
                                                 const std::string& filter_extension) override {
    return run(std::make_unique<Request>(Request{GTK_FILE_CHOOSER_ACTION_SAVE,
                                                 title,
                                                 start_folder,
                                                 proposed_name,
                                                 filter_name,
                                                 filter_extension,
                                                 {}}));
  }
  std::optional<std::filesystem::path> pick_folder(
      const std::string& title, const std::filesystem::path& start_folder) override {
    return run(std::make_unique<Request>(
        Request{GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, start_folder, "", "", "", {}}));
  }

 private:
  static std::optional<std::filesystem::path> run(std::unique_ptr<Request> request) {
    // Taken before the request is released, since the loop may answer and delete it at any time
    // after that.
    auto answer = request->answer.get_future();
    // Owned by the event loop from here until the response arrives.
    g_main_context_invoke(nullptr, show_on_loop, request.release());
    // Blocks until on_response runs on the loop, so a call from the loop's own thread would never
    // return.
    return answer.get();
  }
};

}  // namespace

std::shared_ptr<FileDialogs> make_gtk_file_dialogs() {
  return std::make_shared<GtkFileDialogs>();
}

}  // namespace trelvanix::platform::dialogs
