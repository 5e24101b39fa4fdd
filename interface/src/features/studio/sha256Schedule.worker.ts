// The master hash's schedule worker, started by the hash worker: reads the file and expands
// each block's message schedule for it (features/studio/sha256Core.ts).
import { answerScheduleRequest, type HashRequest, type Line } from "./sha256Core";

const scope = self as unknown as Line & {
  onmessageerror: (() => void) | null;
};

scope.onmessage = (event: MessageEvent<HashRequest>) => void answerScheduleRequest(event.data, scope);
scope.onmessageerror = () => scope.postMessage({ refused: true }, []);
