// Test extension of the markferry browser tests (extension ID
// plaldilklhkjhnflpkkeoihmcaincmpl, fixed by the "key" in manifest.json).
//
// The test writes config.js beside this file before it starts the browser;
// it defines COLLECTOR, the base URL of the test's loopback HTTP collector.
// On start the worker fetches the list of steps from the collector, sends
// each step's message to the native host "markferry", reports every answer
// (or the browser's error text) and finally reports that it is done.
//
// A step with "pageThrough": true is a "getBookmarks" that is repeated with
// the "syncToken" of each answer while its first zone has "moreComing" true,
// as the companion extension pages; the pages are reported as "<name>#1",
// "<name>#2", and so on.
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

// The payload of a response envelope: base64 of UTF-8 JSON text.
function payloadOf(response) {
  const bytes = Uint8Array.from(atob(response.payload), (c) => c.charCodeAt(0));
  return JSON.parse(new TextDecoder().decode(bytes));
}

// The request envelope for the page after syncToken.
function pageRequest(message, syncToken) {
  const payload = new TextEncoder().encode(JSON.stringify({syncToken: syncToken}));
  return {...message, payload: btoa(String.fromCharCode(...payload))};
}

async function pageThrough(step) {
  let message = step.message;
  for (let page = 1; page <= 100; ++page) {
    const outcome = await sendNative(message);
    await report("/result", {name: step.name + "#" + page, ...outcome});
    if (!outcome.response || outcome.response.errorCode !== 0) return;
    const zone = payloadOf(outcome.response).zones[0];
    if (!zone.moreComing) return;
    message = pageRequest(step.message, zone.syncToken);
  }
}

async function run() {
  try {
    const steps = await (await fetch(COLLECTOR + "/steps")).json();
    for (const step of steps) {
      if (step.pageThrough) {
        await pageThrough(step);
        continue;
      }
      const outcome = await sendNative(step.message);
      await report("/result", {name: step.name, ...outcome});
    }
    await report("/done", {});
  } catch (e) {
    await report("/done", {error: String(e && e.stack || e)});
  }
}

run();
