// Times, in one page, a quick command's round trip through the shell's
// bridge and the page's own postMessage round trip to itself, one call after
// the other, and sends the figures to the collector.
//
// The page's clock is coarse (a millisecond or more), so single calls cannot
// be timed: each figure is the mean of a batch of calls in a row.
const COLLECTOR = "http://127.0.0.1:27871/report";
const BATCH = 100;
const BATCHES = 50;
const WARM_UP = 200;
const bridge = window.__SHELL_BRIDGE__;

const bridgeTrip = () => bridge.invoke("state_read", {});

const postTrip = () =>
  new Promise((resolve) => {
    const token = Math.random();
    const onMessage = (e) => {
      if (e.data !== token) return;
      window.removeEventListener("message", onMessage);
      resolve();
    };
    window.addEventListener("message", onMessage);
    window.postMessage(token, "*");
  });

async function time(trip) {
  for (let i = 0; i < WARM_UP; i++) await trip();
  const each = [];
  for (let b = 0; b < BATCHES; b++) {
    const t0 = performance.now();
    for (let i = 0; i < BATCH; i++) await trip();
    each.push((performance.now() - t0) / BATCH);
  }
  // The clock's step, so a reader can tell what the figures can resolve.
  const start = performance.now();
  let step = 0;
  while (!step) step = performance.now() - start;
  return { each, step };
}

const report = {};
try {
  await bridge.invoke("state_write", { json: "{\"version\":1}" });
  // Alternate the two, so neither gets the quieter half of the run.
  const bridgeRuns = [], postRuns = [];
  for (let round = 0; round < 2; round++) {
    bridgeRuns.push(await time(bridgeTrip));
    postRuns.push(await time(postTrip));
  }
  report.bridge = bridgeRuns.flatMap((r) => r.each);
  report.postMessage = postRuns.flatMap((r) => r.each);
  report.clockStep = bridgeRuns[0].step;
  report.batch = BATCH;
} catch (e) {
  report.error = String(e);
}
await fetch(COLLECTOR, { method: "POST", body: JSON.stringify(report) });
