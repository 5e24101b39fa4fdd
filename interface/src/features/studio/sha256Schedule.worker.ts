// The master hash's schedule worker: reads the file and expands each block's message schedule
// for the hash worker, through the port the page gave them both (features/studio/sha256Core.ts).
import { answerScheduleRequest, type ScheduleRequest } from "./sha256Core";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<ScheduleRequest>) => void) | null;
  onmessageerror: (() => void) | null;
  postMessage(reply: { refused: true }): void;
};

scope.onmessage = (event) => void answerScheduleRequest(event.data);
scope.onmessageerror = () => scope.postMessage({ refused: true });
