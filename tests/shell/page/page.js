// Test page for the window: exposes the real bridge module to the WebDriver tests, records
// drag-and-drop notifications, and has one button whose handler goes through the bridge.
import { invoke, listen, onDragDrop, openDialog } from "./bridge.js";

window.bridge = { invoke, listen, onDragDrop, openDialog };

window.cspViolations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  window.cspViolations.push(e.effectiveDirective || e.violatedDirective);
});
// Not in the page's hash list, so the policy must keep it from running.
const unhashed = document.createElement("script");
unhashed.textContent = "window.unhashedInlineRan = true;";
document.head.appendChild(unhashed);

window.drags = [];
onDragDrop((event) => window.drags.push(event));

document.getElementById("scan").addEventListener("click", async () => {
  const answer = document.getElementById("answer");
  delete answer.dataset.state;
  try {
    const entries = await invoke("scan_target_folder", {
      path: document.getElementById("folder").value,
      targetType: "raw",
      extraRawExtensions: [],
      recursive: true,
    });
    answer.textContent = JSON.stringify(entries);
    answer.dataset.state = "ok";
  } catch (error) {
    answer.textContent = String(error);
    answer.dataset.state = "error";
  }
});

document.body.dataset.ready = "1";
