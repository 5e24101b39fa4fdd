/** One reason the server gave for one field of the request body. */
export interface ApiFieldError {
  /** Dotted path into the request body ("password", "tags.facets.sectors"); empty when none was given. */
  path: string;
  message: string;
}

/**
 * The error every refused call raises. When the server named field problems
 * the message is their reasons joined, so any place that shows a message
 * shows why without knowing about fields; forms with per-field slots read
 * `details` instead.
 */
export class ApiError extends Error {
  readonly status: number;
  readonly details: ApiFieldError[];

  constructor(status: number, message: string, details: ApiFieldError[] = []) {
    super(details.length > 0 ? details.map((d) => d.message).join(". ") : message);
    this.name = "ApiError";
    this.status = status;
    this.details = details;
  }
}

export function isApiError(value: unknown): value is ApiError {
  return value instanceof ApiError;
}
