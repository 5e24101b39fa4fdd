/**
 * Ids from the server go into request paths. Each is encoded as one path
 * segment so that an id holding "/", "?" or "#" cannot turn a request (and
 * the bearer token it carries) towards another route. "." and ".." cannot be
 * made safe by encoding (URL parsers fold "%2e" back into a dot segment), so
 * they are refused, as is an empty id, which would change the route as well.
 */
export function encodePathSegment(id: string): string {
  if (id === "" || id === "." || id === "..") {
    throw new Error(`The console sent an id that cannot be used in a request: "${id}"`);
  }
  return encodeURIComponent(id);
}

/** A request path with each interpolated id encoded as one segment: apiPath`/api/items/${id}/purge`. */
export function apiPath(strings: TemplateStringsArray, ...ids: string[]): string {
  let out = strings[0] ?? "";
  ids.forEach((id, i) => {
    out += encodePathSegment(id) + (strings[i + 1] ?? "");
  });
  return out;
}
