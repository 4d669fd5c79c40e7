/*
 * Shows the page's alerts, confirms and prompts, and the program's own notices, as GTK boxes
 * without running a nested event loop. For a script dialog, on_script_dialog builds the box and
 * returns at once; on_response records the user's choice and destroys the box, and
 * on_box_destroyed passes the choice to WebKit and frees the record. Because the answer is given
 * on destruction, a box that disappears with its window takes the same path as one that was
 * clicked.
 */
#include "webview/dialogs.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace webview {
namespace {

constexpr const char* kCancel = "取消";
constexpr const char* kOk = "确定";

// One open box for one script dialog; it answers WebKit when the box goes away.
struct OpenBox {
    // A counted reference, taken in on_script_dialog and given back in on_box_destroyed.
    WebKitScriptDialog* dialog;
    GtkWidget* entry = nullptr;  // prompts only
    // Stays false unless OK is chosen, so a box destroyed without a response counts as cancelled.
    bool confirmed = false;
    std::string text;
};

// Builds the box but does not show it, so that callers can add widgets and connect signals first.
GtkWidget* new_box(GtkWidget* parent, const std::string& title, const char* message, bool with_cancel) {
    GtkWidget* box = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    gtk_window_set_modal(GTK_WINDOW(box), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(box), FALSE);
    // Without a parent the box stands on its own and nothing else destroys it.
    if (parent) {
        gtk_window_set_transient_for(GTK_WINDOW(box), GTK_WINDOW(parent));
        gtk_window_set_destroy_with_parent(GTK_WINDOW(box), TRUE);
        gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER_ON_PARENT);
    }
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(box));
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_box_set_spacing(GTK_BOX(area), 10);
    GtkWidget* label = gtk_label_new(message);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 0);
    if (with_cancel) gtk_dialog_add_button(GTK_DIALOG(box), kCancel, GTK_RESPONSE_CANCEL);
    GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(box), kOk, GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    gtk_widget_grab_focus(ok);
    return box;
}

// Closing the box by its title bar arrives here too, with a response other than OK. The text is
// copied now because the entry goes away with the box, and open must not be used after the destroy
// call, whose handler deletes it.
void on_response(GtkDialog* box, int response, gpointer data) {
    auto* open = static_cast<OpenBox*>(data);
    open->confirmed = response == GTK_RESPONSE_OK;
    if (open->confirmed && open->entry) open->text = gtk_entry_get_text(GTK_ENTRY(open->entry));
    gtk_widget_destroy(GTK_WIDGET(box));
}

// Also when the window goes first and takes the box with it: WebKit always gets its answer.
void on_box_destroyed(GtkWidget*, gpointer data) {
    auto* open = static_cast<OpenBox*>(data);
    switch (webkit_script_dialog_get_dialog_type(open->dialog)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(open->dialog, open->confirmed);
            break;
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            // A cancelled prompt is left without a text, which the page sees as null; confirming
            // an empty entry gives it an empty string.
            if (open->confirmed) webkit_script_dialog_prompt_set_text(open->dialog, open->text.c_str());
            break;
        default: break;
    }
    // Closing lets the waiting page script go on, so the answer has to be set before it, and the
    // reference dropped after it.
    webkit_script_dialog_close(open->dialog);
    webkit_script_dialog_unref(open->dialog);
    delete open;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    const auto* place = static_cast<const BoxPlace*>(data);
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    // FALSE leaves the question about leaving a page to WebKit's own handling.
    if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
    // The parent is read through a pointer at each dialog, so the variable it points to must stay
    // valid as long as the handler is connected.
    GtkWidget* box = new_box(*place->parent, place->title, webkit_script_dialog_get_message(dialog),
                             type != WEBKIT_SCRIPT_DIALOG_ALERT);
    // The extra reference keeps the dialog alive after this handler returns, while the box is
    // still open.
    auto* open =
        new OpenBox{.dialog = webkit_script_dialog_ref(dialog), .entry = nullptr, .confirmed = false, .text = {}};
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        open->entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(open->entry), webkit_script_dialog_prompt_get_default_text(dialog));
        // Enter in the entry then acts as OK, the default response.
        gtk_entry_set_activates_default(GTK_ENTRY(open->entry), TRUE);
        gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(box))), open->entry, FALSE, FALSE, 0);
        gtk_widget_grab_focus(open->entry);
    }
    g_signal_connect(box, "response", G_CALLBACK(&on_response), open);
    g_signal_connect(box, "destroy", G_CALLBACK(&on_box_destroyed), open);
    gtk_widget_show_all(box);
    gtk_window_present(GTK_WINDOW(box));
    // TRUE tells WebKit that the dialog is handled here; the page's script stays paused until the
    // dialog is closed.
    return TRUE;
}

}  // namespace

void show_script_dialogs_in_window(WebKitWebView* view, BoxPlace place) {
    // The signal connection owns this copy and deletes it when the handler is disconnected, at the
    // latest with the view.
    auto* dialogs = new BoxPlace(std::move(place));
    g_signal_connect_data(
        view, "script-dialog", G_CALLBACK(&on_script_dialog), dialogs,
        +[](gpointer d, GClosure*) { delete static_cast<BoxPlace*>(d); }, GConnectFlags{});
}

void show_notice(const BoxPlace& place, const std::string& message) {
    GtkWidget* box = new_box(*place.parent, place.title, message.c_str(), false);
    // Any response just removes the notice, as no one waits for an answer; show_notice itself
    // returns while the box is still open.
    g_signal_connect(box, "response",
                     G_CALLBACK(+[](GtkDialog* d, int, gpointer) { gtk_widget_destroy(GTK_WIDGET(d)); }), nullptr);
    gtk_widget_show_all(box);
    gtk_window_present(GTK_WINDOW(box));
}

}  // namespace webview
