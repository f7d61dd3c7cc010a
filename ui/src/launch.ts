// "Open with Fernsift": the paths the program was started with, opened once the page is bound,
// as if chosen in the steps. A list file becomes the list source of step 1, a folder the folder
// to search of step 2; further paths of the same kind are ignored, as further dropped paths are.
import { launchPaths } from "./bridge";
import { update } from "./state";
import { renderView } from "./view";
import { loadSource, loadTarget } from "./workflow";

export function openLaunchPaths(): void {
  const paths = launchPaths();
  const list = paths.find((p) => p.kind === "list");
  const folder = paths.find((p) => p.kind === "folder");
  if (list) {
    // Nothing is loaded yet at start, so choosing the list kind changes nothing else.
    update({ sourceType: "list" });
    renderView();
    void loadSource(list.path);
  }
  if (folder) void loadTarget(folder.path);
}
