// Why a request to the catalogue server never reached it, where the web
// view's own failure ("Load failed") leaves a rep nothing to do.
/** The sentence for a server whose certificate this machine does not trust. */
export function untrustedCertificateSentence(baseUrl: string): string {
  let host = baseUrl;
  try {
    host = new URL(baseUrl).host;
  } catch {
    // An address that does not parse is named as it stands.
  }
  return (
    `This computer does not trust the security certificate of the catalogue server at ${host}, so the app sent nothing to it. ` +
    "Check that this computer's date and time are right; if they are, tell whoever looks after the catalogue server that its certificate is not trusted here."
  );
}

/**
 * The explanation an `ApiClient` asks for when a request fails before any
 * answer: over https, and where the platform can check the certificate
 * (`untrusted`, the platform's `untrustedCertificate`).
 */
export function explainUnreached(
  untrusted: ((url: string) => Promise<boolean>) | undefined,
  baseUrl: string,
): ((error: unknown) => Promise<string | null>) | undefined {
  if (!untrusted || !baseUrl.startsWith("https:")) return undefined;
  return async () => ((await untrusted(baseUrl)) ? untrustedCertificateSentence(baseUrl) : null);
}
