// Sign-in and its tokens: the secure-store entries, the stored sign-in
// resumed at boot, sign-in, sign-out and the password change.
import {
  APP_VERSION,
  type CatalogManifest,
  type LocalLibraryState,
  type RemovalTask,
  type SessionDevice,
  type SessionUser,
} from "@kelvor/shared";
import {
  ApiError,
  type ChangePasswordRequest,
  type ChangePasswordResult,
  type LoginPlatform,
  type TokenStore,
} from "../api";
import { credentialAdvice, messageOf } from "../lib/failure";
import type { Platform } from "../platform/types";
import type { ApplyResult } from "./catalogueApply";
import type { SessionCore } from "./sessionCore";

/** Keys of the platform's secure store (keychain items on the desktop). */
export const SECURE_KEYS = Object.freeze({
  accessToken: "token.accessToken",
  refreshToken: "token.refreshToken",
  user: "pendingUser",
  device: "pendingDevice",
});

export interface SignInRequest {
  email: string;
  password: string;
  /** The device's label in the server's records ("Linux desktop"). */
  sessionName: string;
}

/**
 * The platform the sign-in reports. The desktop build names the operating
 * system it runs on; the browser build is "web" wherever it runs.
 */
export function loginPlatform(kind: Platform["kind"], userAgent: string): LoginPlatform {
  if (kind === "web") return "web";
  const ua = userAgent.toLowerCase();
  if (ua.includes("mac")) return "macos";
  if (ua.includes("linux")) return "linux";
  return "windows";
}

/** The device's label at the server, from the user agent; nobody is asked to name their computer. */
export function deviceLabel(userAgent: string): string {
  const ua = userAgent.toLowerCase();
  const system = ua.includes("mac") ? "Mac" : ua.includes("linux") ? "Linux" : "Windows";
  return `${system} desktop`;
}

export function passwordChangedNotice(otherDevicesSignedOut: number): string {
  const n = otherDevicesSignedOut;
  if (n === 1) return `Password changed. ${n} other device was signed out; this one stays signed in.`;
  if (n > 1) return `Password changed. ${n} other devices were signed out; this one stays signed in.`;
  return "Password changed. This device stays signed in.";
}

/**
 * The client's two tokens in the secure store, as "token.accessToken" and
 * "token.refreshToken". Clearing tries both even when the first deletion
 * fails, so that as little of a session as possible outlives a sign-out.
 */
export function buildTokenStore(platform: Platform): TokenStore {
  const keyOf = (key: "accessToken" | "refreshToken") => SECURE_KEYS[key];
  return {
    read: (key) => platform.secureGet(keyOf(key)),
    write: (key, value) => platform.secureSet(keyOf(key), value),
    clear: async () => {
      await deleteAll(platform, [SECURE_KEYS.accessToken, SECURE_KEYS.refreshToken]);
    },
  };
}

/** Deletes every key, in order, whatever fails on the way; raises the first failure. */
async function deleteAll(platform: Platform, keys: readonly string[]): Promise<void> {
  let first: { error: unknown } | null = null;
  for (const key of keys) {
    try {
      await platform.secureDelete(key);
    } catch (e) {
      first ??= { error: e };
    }
  }
  if (first) throw first.error;
}

function parseRecord<T>(text: string | null): T | null {
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as T) : null;
  } catch {
    return null;
  }
}

function forgetFailure(e: unknown): string {
  return `You are signed out, but this computer could not remove the saved sign-in: ${messageOf(e, "unknown failure")}`;
}

/** What sign-in needs of the catalogue and of the mirror pass. */
export interface SignInPeers {
  applyManifest(manifest: CatalogManifest, local: LocalLibraryState): Promise<ApplyResult>;
  announceRemovals(removals: readonly RemovalTask[], bytes: number): void;
  refreshCatalogue(): Promise<void>;
  /** Ends the running pass of the person signing out, downloads and all. */
  endPasses(): void;
}

export class SignInSession {
  constructor(
    private readonly core: SessionCore,
    private readonly peers: SignInPeers,
    private readonly userAgent: () => string,
  ) {}

  /**
   * Boot after the document was read: the stored sign-in, who the account is
   * now, then its catalogue applied on the library the document held.
   */
  async resume(restored: LocalLibraryState): Promise<void> {
    const { core } = this;
    try {
      if (!(await core.api.hasStoredRefreshToken())) {
        core.dispatch({ type: "signed-out" });
        return;
      }
      const storedUser = parseRecord<SessionUser>(await core.platform.secureGet(SECURE_KEYS.user));
      const device = parseRecord<SessionDevice>(await core.platform.secureGet(SECURE_KEYS.device));
      if (!core.alive) return;
      if (!storedUser || !device) {
        core.dispatch({ type: "signed-out" });
        return;
      }

      // Who the account is now comes first: an administrator may have reset
      // the password while the laptop slept, and asking for the catalogue
      // first would meet a refusal and end on the sign-in screen.
      let user = storedUser;
      try {
        const refreshed = await core.api.refreshSession();
        user = { ...storedUser, ...refreshed.user };
        await core.platform.secureSet(SECURE_KEYS.user, JSON.stringify(user));
      } catch (e) {
        if (e instanceof ApiError && e.status === 403) throw e;
        // Anything else leaves the stored account in force.
      }
      if (!core.alive) return;

      const { local, blobs } = core.stateRef.current;
      if (user.mustChangePassword) {
        // The server refuses such an account everything but the change.
        core.dispatch({ type: "pending-password", user, device, local, blobs });
        return;
      }

      const manifest = await core.api.getManifest();
      if (!core.alive) return;
      core.dispatch({ type: "signed-in", user, device, manifest, local, blobs });
      const applied = await this.peers.applyManifest(manifest, restored);
      if (!core.alive) return;
      this.peers.announceRemovals(applied.removals, applied.bytes);
    } catch (e) {
      await this.failBoot(e);
    }
  }

  /** Boot failed: a refusal with 403 ends the session with its reason as a notice; anything else keeps it for the next try. */
  async failBoot(e: unknown): Promise<void> {
    const { core } = this;
    if (!core.alive) return;
    if (e instanceof ApiError && e.status === 403) {
      let error: string | null = null;
      try {
        await core.api.signOut();
      } catch (deletion) {
        error = forgetFailure(deletion);
      }
      core.dispatch({ type: "signed-out", notice: e.message, error });
      return;
    }
    core.dispatch({ type: "signed-out", error: credentialAdvice(messageOf(e, "Could not start")) });
  }

  signIn = async (req: SignInRequest): Promise<void> => {
    const { core } = this;
    if (core.isStage) return;
    core.dispatch({ type: "booting" });
    try {
      const result = await core.api.login({
        email: req.email,
        password: req.password,
        deviceName: req.sessionName,
        platform: loginPlatform(core.platform.kind, this.userAgent()),
        appVersion: APP_VERSION,
      });
      await core.platform.secureSet(SECURE_KEYS.user, JSON.stringify(result.user));
      await core.platform.secureSet(SECURE_KEYS.device, JSON.stringify(result.device));
      const { user, device } = result;
      if (user.mustChangePassword) {
        const { local, blobs } = core.stateRef.current;
        core.dispatch({ type: "pending-password", user, device, local, blobs });
        return;
      }
      const manifest = await core.api.getManifest();
      const { local, blobs } = core.stateRef.current;
      core.dispatch({ type: "signed-in", user, device, manifest, local, blobs });
      const applied = await this.peers.applyManifest(manifest, core.stateRef.current.local);
      this.peers.announceRemovals(applied.removals, applied.bytes);
      void core.telemetry.flush();
    } catch (e) {
      // One dispatch: an error set before the rebuild of "signed-out" would be wiped.
      core.dispatch({ type: "signed-out", error: credentialAdvice(messageOf(e, "Sign-in failed")) });
    }
  };

  /**
   * Forgets the session on this laptop; always ends signed out. The run of
   * show and the mirrored copies belong to the laptop and stay, so the
   * document is not written. Every deletion is tried even when one fails: a
   * refresh token left behind without its records does not sign anyone in.
   */
  signOut = async (): Promise<void> => {
    const { core } = this;
    if (core.isStage) return;
    // The pass of this person ends here, awaits and all; the next person's may start at once.
    this.peers.endPasses();
    let failure: { error: unknown } | null = null;
    try {
      await core.api.signOut();
    } catch (e) {
      failure ??= { error: e };
    }
    try {
      await deleteAll(core.platform, [SECURE_KEYS.user, SECURE_KEYS.device]);
    } catch (e) {
      failure ??= { error: e };
    }
    core.dispatch({ type: "signed-out", error: failure ? forgetFailure(failure.error) : null });
  };

  /**
   * Changes the password at the server. Once the server has accepted it the
   * change is done, whatever this laptop then fails to store: the failure goes
   * to the error slot, and the next start learns the flag from the server.
   */
  changePassword = async (req: ChangePasswordRequest): Promise<ChangePasswordResult> => {
    const { core } = this;
    if (core.isStage) throw new Error("The password is changed from the main window");
    const result = await core.api.changePassword(req);
    const user = core.stateRef.current.user;
    if (user) {
      const changed: SessionUser = { ...user, mustChangePassword: false };
      let stored: string | null = null;
      try {
        // A laptop closed on the first-password screen must not come back to it.
        await core.platform.secureSet(SECURE_KEYS.user, JSON.stringify(changed));
      } catch (e) {
        stored = credentialAdvice(messageOf(e, "unknown failure"));
      }
      core.dispatch({ type: "password-set" });
      if (stored !== null) {
        core.dispatch({
          type: "error",
          error: `Your password was changed, but this computer could not update its saved sign-in: ${stored}`,
        });
      }
    }
    void this.peers.refreshCatalogue();
    core.dispatch({ type: "notice", notice: passwordChangedNotice(result.otherDevicesSignedOut) });
    return result;
  };
}
