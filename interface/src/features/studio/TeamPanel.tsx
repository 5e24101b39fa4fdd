// The team: who can sign in. Every control is offered only where the server would accept it,
// by the same rank rules the server applies; a control this account may not use is disabled
// with the reason as its tooltip. The server refuses the request whatever is drawn.
import { useCallback, useId, useRef, useState, type FormEvent } from "react";
import { ROLE_LABELS, formatRelative, rolesAssignableBy, type UserRole } from "@kelvor/shared";
import { isApiError } from "../../api/ApiError";
import { RefusableButton, useConfirmFocus, useFocusHandoff } from "../../components/focus";
import { messageOf } from "../../lib/failure";
import { usePresenter } from "../../state/PresenterProvider";
import { PasswordInput } from "../account/PasswordInput";
import { PasswordRules } from "../account/PasswordRules";
import { studioApi, type StudioUser } from "./api";
import { LoadFailure } from "./LoadFailure";
import { ResetPasswordDialog } from "./ResetPasswordDialog";
import {
  ADDED,
  checkPersonForm,
  removalConfirmed,
  removalRefusalFor,
  refusalFor,
  removedSentence,
  whomYouCanAdd,
  type FieldErrors,
  type PersonField,
} from "./team";
import { useLoad } from "./useLoad";

interface Banner {
  tone: "ok" | "bad";
  text: string;
}

const FIELDS: readonly PersonField[] = ["name", "email", "password", "role"];
const isField = (path: string): path is PersonField => (FIELDS as readonly string[]).includes(path);

const loadUsers = studioApi.users;

export function TeamPanel() {
  const { api, state } = usePresenter();
  const ids = useId();
  const people = useLoad(loadUsers, "Could not load the team");
  const actor = state.user;
  const assignable = actor ? rolesAssignableBy(actor.role) : [];

  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [role, setRole] = useState<UserRole>("rep");
  const [errors, setErrors] = useState<FieldErrors>({});
  const [banner, setBanner] = useState<Banner | null>(null);
  const [working, setWorking] = useState(false);
  const [removing, setRemoving] = useState<StudioUser | null>(null);
  const [typed, setTyped] = useState("");
  const [resetting, setResetting] = useState<StudioUser | null>(null);
  // Accounts removed here that a list read before the removal still holds.
  const [gone, setGone] = useState<readonly string[]>([]);

  // The confirmation takes the focus as it opens and gives it back to the row's Remove when
  // called off; a removal done takes the row away, and the focus goes to the list's heading.
  const removalField = useRef<HTMLInputElement>(null);
  const removeOpener = useRef<HTMLElement | null>(null);
  useConfirmFocus(removing !== null, removalField, removeOpener);
  const peopleHeading = useRef<HTMLHeadingElement>(null);
  useFocusHandoff(peopleHeading, people.data);
  useFocusHandoff(peopleHeading, gone);
  // Opened in place of a view that took the focus with it, the panel holds it on its loading line.
  const loadingLine = useRef<HTMLParagraphElement>(null);
  useFocusHandoff(loadingLine, people.data === null);

  const closeReset = useCallback(() => setResetting(null), []);
  const resetDone = useCallback((sentence: string) => {
    setResetting(null);
    setBanner({ tone: "ok", text: sentence });
  }, []);

  if (!people.data) {
    if (people.error) return <LoadFailure load={people} />;
    return people.busy ? (
      <p ref={loadingLine} className="blank-hint" tabIndex={-1}>
        Loading the team…
      </p>
    ) : null;
  }
  if (!actor) return null;

  const add = async (e: FormEvent) => {
    e.preventDefault();
    if (working) return;
    const found = checkPersonForm({ name, email, password });
    setErrors(found);
    if (Object.keys(found).length > 0) {
      setBanner(null);
      return;
    }
    setWorking(true);
    try {
      await studioApi.invite(api, { name: name.trim(), email: email.trim(), password, role });
      setName("");
      setEmail("");
      setPassword("");
      setRole("rep");
      setErrors({});
      setBanner({ tone: "ok", text: ADDED });
      void people.reload();
    } catch (failure) {
      if (isApiError(failure) && failure.details.length > 0) {
        const byField: FieldErrors = {};
        const elsewhere: string[] = [];
        for (const d of failure.details) {
          if (isField(d.path)) byField[d.path] = d.message;
          else elsewhere.push(d.message);
        }
        setErrors(byField);
        // A reason that names no field of the form still has to be read somewhere.
        setBanner(elsewhere.length > 0 ? { tone: "bad", text: elsewhere.join(". ") } : null);
      } else {
        setBanner({ tone: "bad", text: messageOf(failure, "Could not add that person") });
      }
    } finally {
      setWorking(false);
    }
  };

  const remove = async () => {
    if (working || !removing || !removalConfirmed(typed, removing.email)) return;
    setWorking(true);
    try {
      const answer = await studioApi.removeUser(api, removing.id);
      // The account is gone: its row and its Remove go at once, not when the list is read
      // again, and the focus goes to the list's heading rather than back to that Remove.
      removeOpener.current = null;
      setGone((ids) => [...ids, removing.id]);
      setRemoving(null);
      setTyped("");
      setBanner({ tone: "ok", text: removedSentence(answer.name, answer.devicesRemoved) });
      void people.reload();
    } catch (failure) {
      setBanner({ tone: "bad", text: messageOf(failure, "Could not remove that account") });
    } finally {
      setWorking(false);
    }
  };

  const setActive = async (person: StudioUser) => {
    try {
      await studioApi.setUserActive(api, person.id, !person.active);
      void people.reload();
    } catch (failure) {
      setBanner({ tone: "bad", text: messageOf(failure, "Could not change access") });
    }
  };

  const fieldError = (field: PersonField) =>
    errors[field] ? (
      <div className="field__error" id={`${ids}-${field}-error`}>
        {errors[field]}
      </div>
    ) : null;

  return (
    <div className="stack studio-team" data-section="studio:team">
      <header className="pagehead">
        <div>
          <h1>Team</h1>
          <p className="hint">
            Who can sign in. Disabling somebody takes effect on their next request, not when their token expires.
          </p>
        </div>
      </header>

      <LoadFailure load={people} kept="The list of people below is as it was last read." />

      {banner ? (
        <div className={banner.tone === "ok" ? "notice info" : "error-banner"} role={banner.tone === "ok" ? "status" : "alert"}>
          {banner.text}
        </div>
      ) : null}

      <section className="card" aria-label="Add somebody">
        <h2>Add somebody</h2>
        <p className="hint">
          Admins see the studio in this app. Operators and reps see the library and the presenter. {whomYouCanAdd(actor.role)}
        </p>
        <form className="team__add" onSubmit={add} noValidate>
          <div className="field">
            <label htmlFor={`${ids}-name`}>Name</label>
            <input
              id={`${ids}-name`}
              type="text"
              value={name}
              autoComplete="off"
              aria-invalid={errors.name ? true : undefined}
              aria-describedby={errors.name ? `${ids}-name-error` : undefined}
              onChange={(e) => setName(e.target.value)}
            />
            {fieldError("name")}
          </div>
          <div className="field">
            <label htmlFor={`${ids}-email`}>Email</label>
            <input
              id={`${ids}-email`}
              type="text"
              inputMode="email"
              value={email}
              autoComplete="off"
              spellCheck={false}
              aria-invalid={errors.email ? true : undefined}
              aria-describedby={errors.email ? `${ids}-email-error` : undefined}
              onChange={(e) => setEmail(e.target.value)}
            />
            {fieldError("email")}
          </div>
          <div className="field">
            <label htmlFor={`${ids}-password`}>Temporary password</label>
            <PasswordInput
              id={`${ids}-password`}
              value={password}
              onChange={setPassword}
              autoComplete="new-password"
              readOnly={working}
            />
            {errors.password ? (
              fieldError("password")
            ) : (
              <PasswordRules
                value={password}
                owner={{ email: email.trim(), name: name.trim() }}
                hint="They choose their own at first sign-in."
              />
            )}
          </div>
          <div className="field">
            <label htmlFor={`${ids}-role`}>Role</label>
            <select id={`${ids}-role`} value={role} onChange={(e) => setRole(e.target.value as UserRole)}>
              {assignable.map((r) => (
                <option key={r} value={r}>
                  {ROLE_LABELS[r]}
                </option>
              ))}
            </select>
            {fieldError("role")}
          </div>
          <div>
            <RefusableButton type="submit" refusing={working}>
              {working ? "Adding…" : "Add"}
            </RefusableButton>
          </div>
        </form>
      </section>

      {removing ? (
        <div
          className="banner warn confirm"
          role="group"
          aria-label="Remove an account"
          onKeyDown={(e) => {
            if (e.key !== "Escape" || working) return;
            setRemoving(null);
            setTyped("");
          }}
        >
          <p>
            Remove <strong>{removing.name}</strong> from the workspace? Their account is deleted, and every laptop it is
            signed in on stops working on its next request.
          </p>
          <p className="hint">
            Nothing they made goes with them: items, versions and run-of-show slots keep their records and simply lose
            the name. This cannot be undone — <strong>Disable</strong> beside them is the reversible way to close an
            account, and it is usually the one to want.
          </p>
          <p className="hint">
            Type their email address to confirm: <strong>{removing.email}</strong>
          </p>
          <input
            ref={removalField}
            type="text"
            value={typed}
            placeholder={removing.email}
            aria-label="Type the email address to confirm removing this account"
            autoComplete="off"
            spellCheck={false}
            readOnly={working}
            onChange={(e) => setTyped(e.target.value)}
          />
          <div className="row">
            <RefusableButton
              className="danger"
              refusing={working || !removalConfirmed(typed, removing.email)}
              onClick={() => void remove()}
            >
              {working ? "Removing…" : "Remove for ever"}
            </RefusableButton>
            <RefusableButton
              className="secondary"
              refusing={working}
              onClick={() => {
                setRemoving(null);
                setTyped("");
              }}
            >
              Keep them
            </RefusableButton>
          </div>
        </div>
      ) : null}

      <section className="card" aria-label="People">
        <h2 ref={peopleHeading} tabIndex={-1}>
          People
        </h2>
        {/* Its columns stay whole; a narrow or zoomed window scrolls the table inside the card. */}
        <div className="team__scroll">
        <table className="team__people">
          <thead>
            <tr>
              <th className="label">Person</th>
              <th className="label">Role</th>
              <th className="label">Last signed in</th>
              <th>
                <span className="visually-hidden">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {people.data.users.filter((person) => !gone.includes(person.id)).map((person) => {
              const refusal = refusalFor(actor, person);
              const removal = removalRefusalFor(actor, person);
              return (
                <tr key={person.id} className={person.active ? undefined : "inactive"} data-person={person.email}>
                  <td>
                    <strong>{person.name}</strong>
                    <div className="faint">{person.email}</div>
                  </td>
                  <td>
                    <div className="row team__badges">
                      <span className={person.role === "super_admin" ? "badge" : "badge muted"}>
                        {ROLE_LABELS[person.role] ?? person.role}
                      </span>
                      {person.active ? null : <span className="badge danger">disabled</span>}
                      {person.mustChangePassword ? (
                        <span
                          className="badge warn"
                          title="This account is still on the password that was set for it. The app asks them to choose their own the first time they sign in."
                        >
                          has not chosen a password
                        </span>
                      ) : null}
                    </div>
                  </td>
                  <td className="team__seen">{formatRelative(person.lastLoginAt)}</td>
                  <td>
                    <div className="row team__actions">
                      <button
                        type="button"
                        className="tiny secondary"
                        disabled={refusal !== null}
                        title={refusal ?? `Give ${person.name} a new password and sign out their devices`}
                        onClick={() => setResetting(person)}
                      >
                        Reset password
                      </button>
                      <button
                        type="button"
                        className={person.active ? "tiny secondary" : "tiny"}
                        disabled={refusal !== null}
                        title={refusal ?? (person.active ? `Disable ${person.name}` : `Enable ${person.name}`)}
                        onClick={() => void setActive(person)}
                      >
                        {person.active ? "Disable" : "Enable"}
                      </button>
                      <button
                        type="button"
                        className="tiny danger"
                        disabled={removal !== null || working}
                        title={
                          removal ??
                          `Remove ${person.name} from the workspace. Their account and every laptop it is signed in on go; the work they made stays in the catalogue.`
                        }
                        onClick={(e) => {
                          removeOpener.current = e.currentTarget;
                          setBanner(null);
                          setTyped("");
                          setRemoving(person);
                        }}
                      >
                        Remove
                      </button>
                    </div>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
        </div>
      </section>

      {resetting ? <ResetPasswordDialog person={resetting} onClose={closeReset} onDone={resetDone} /> : null}
    </div>
  );
}
