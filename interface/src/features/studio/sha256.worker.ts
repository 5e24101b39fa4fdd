// The master hash's worker: one request per worker, answered by the same code the page
// would run itself (features/studio/sha256Core.ts).
import { answerHashRequest, type HashReply, type HashRequest } from "./sha256Core";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<HashRequest>) => void) | null;
  onmessageerror: (() => void) | null;
  postMessage(reply: HashReply): void;
};

scope.onmessage = (event) => void answerHashRequest(event.data, (reply) => scope.postMessage(reply));
scope.onmessageerror = () => scope.postMessage({ refused: true });
