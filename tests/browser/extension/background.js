// Test extension of the markferry browser tests (extension ID
// plaldilklhkjhnflpkkeoihmcaincmpl, fixed by the "key" in manifest.json).
//
// The test writes config.js beside this file before it starts the browser;
// it defines COLLECTOR, the base URL of the test's loopback HTTP collector.
// On start the worker fetches the list of steps from the collector, sends
// each step's message to the native host "markferry", reports every answer
// (or the browser's error text) and finally reports that it is done.
importScripts("config.js");

async function report(path, value) {
  // text/plain keeps the POST a simple cross-origin request (no preflight).
  await fetch(COLLECTOR + path, {
    method: "POST",
    headers: {"Content-Type": "text/plain"},
    body: JSON.stringify(value),
  });
}

function sendNative(message) {
  return new Promise((resolve) => {
    chrome.runtime.sendNativeMessage("markferry", message, (response) => {
      if (chrome.runtime.lastError) {
        resolve({error: chrome.runtime.lastError.message});
      } else {
        resolve({response: response});
      }
    });
  });
}

async function run() {
  try {
    const steps = await (await fetch(COLLECTOR + "/steps")).json();
    for (const step of steps) {
      const outcome = await sendNative(step.message);
      await report("/result", {name: step.name, ...outcome});
    }
    await report("/done", {});
  } catch (e) {
    await report("/done", {error: String(e && e.stack || e)});
  }
}

run();
