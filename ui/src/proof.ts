// The proof after the dialog is gone: the last job's report opened again (kept by the core across
// restarts), and a folder checked against its SHA256SUMS with progress and cancel.
import { errorText, invoke, listen, openDialog } from "./bridge";
import { translate } from "./i18n";
import { folderCheckUpdate, openFolderCheckDialog, progressDialogOpen, showFolderCheck, showResult, closeProgressDialog } from "./progress";
import type { CopyReport, FolderCheck, FolderCheckProgress } from "./records";


/**
 * Shows the newest kept report in the result dialog (with `present`, else plainly); `onError`
 * when there is none.
 */
export async function openLastReport(
  onClose: () => void,
  onError: (text: string) => void,
  present: (report: CopyReport, onClose: () => void) => void = (report, close) => showResult(report, close),
): Promise<void> {
  if (progressDialogOpen()) return;
  try {
    const report = await invoke<CopyReport | null>("last_report", { reportFiles: "notable" });
    if (report === null) {
      onError(translate("proof.no_report"));
      return;
    }
    present(report, onClose);
  } catch (error) {
    onError(translate("proof.no_report_detail", { detail: errorText(error) }));
  }
}

let checking = false;

/** Asks for a folder and reads every file its SHA256SUMS lists back from the device. */
export async function verifyFolder(onClose: () => void, onError: (text: string) => void): Promise<void> {
  if (checking || progressDialogOpen()) return;
  let folder: string | null;
  try {
    folder = await openDialog({ directory: true, title: translate("verify_folder.choose") });
  } catch (error) {
    onError(translate("error.dialog_open", { detail: errorText(error) }));
    return;
  }
  if (folder === null) return;
  checking = true;
  openFolderCheckDialog();
  const stop = listen<FolderCheckProgress>("folder-verify-progress", (e) => folderCheckUpdate(e.payload));
  try {
    const check = await invoke<FolderCheck>("verify_folder", { path: folder });
    showFolderCheck(check, onClose);
  } catch (error) {
    closeProgressDialog();
    onError(translate("verify_folder.failed", { detail: errorText(error) }));
  } finally {
    stop();
    checking = false;
  }
}
