// A stand-in for the service's web interface, which is built elsewhere: it keeps
// the rules the desktop program sets for a web build and shows that the bridge works.
import { present, invoke, listen } from "./bridge-lrWNLfqi.js";

const status = document.querySelector("#status");
const link = document.querySelector("#link");

async function start() {
  if (!present) {
    status.textContent = "Open this page in the desktop program.";
    return;
  }
  const { describe } = await import("./page-Yqe6kUe9.js");
  status.textContent = describe(await invoke("computer_name"));
  await listen("open-link", (event) => { link.textContent = event.payload; });
  const waiting = await invoke("take_link");
  if (waiting !== null) link.textContent = waiting;
}

start().finally(() => document.documentElement.classList.add("started"));
