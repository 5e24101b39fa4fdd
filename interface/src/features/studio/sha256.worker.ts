// The master hash's worker: one request per worker, answered by the same code the page
// would run itself (features/studio/sha256Core.ts). It starts the schedule worker itself, so
// the words between the two pass from thread to thread without going through the page.
import { answerHashRequest, type HashReply, type HashRequest, type ScheduleWorker } from "./sha256Core";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<HashRequest>) => void) | null;
  onmessageerror: (() => void) | null;
  postMessage(reply: HashReply): void;
};

function startScheduler(): ScheduleWorker | null {
  if (typeof Worker === "undefined") return null;
  try {
    return new Worker(new URL("./sha256Schedule.worker.ts", import.meta.url), { type: "module", name: "sha256-schedule" });
  } catch {
    return null;
  }
}

scope.onmessage = (event) => void answerHashRequest(event.data, (reply) => scope.postMessage(reply), startScheduler);
scope.onmessageerror = () => scope.postMessage({ refused: true });
