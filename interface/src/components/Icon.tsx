// The interface's inline line icons on a 24 by 24 grid, drawn in the current
// text colour so that they follow the control they sit in.
import type { ReactElement } from "react";

export type IconName =
  | "menu"
  | "search"
  | "home"
  | "play"
  | "image"
  | "deck"
  | "list"
  | "download"
  | "check"
  | "filter"
  | "close"
  | "back"
  | "sync"
  | "signout"
  | "user"
  | "thumbUp"
  | "thumbDown"
  | "grip"
  | "plus"
  | "eye"
  | "eyeOff"
  | "alert";

const THUMB =
  "M7 11v9H4.5A1.5 1.5 0 0 1 3 18.5v-6A1.5 1.5 0 0 1 4.5 11H7l4-8a2 2 0 0 1 2.9 1.8L13.3 9h5.2a2 2 0 0 1 2 2.3l-1.2 7A2 2 0 0 1 17.3 20H7";

const DRAWINGS: Readonly<Record<IconName, ReactElement>> = {
  menu: <path d="M4 6h16M4 12h16M4 18h16" />,
  search: (
    <>
      <circle cx="11" cy="11" r="6.5" />
      <path d="m20 20-4.2-4.2" />
    </>
  ),
  home: <path d="M3.5 11 12 4l8.5 7M6 9.5V20h4.5v-5.5h3V20H18V9.5" />,
  play: <path d="M7 4.5v15a1 1 0 0 0 1.5.86l12.5-7.5a1 1 0 0 0 0-1.72L8.5 3.64A1 1 0 0 0 7 4.5Z" />,
  image: (
    <>
      <rect x="3" y="4.5" width="18" height="15" rx="2" />
      <circle cx="8.5" cy="9.5" r="1.6" />
      <path d="m3.5 17.5 5-5 3.5 3.5 3-3 5.5 5.5" />
    </>
  ),
  deck: <path d="m12 3.5 9 4.5-9 4.5L3 8Zm-9 8.5 9 4.5 9-4.5M3 16l9 4.5 9-4.5" />,
  list: (
    <>
      <path d="M9 6h11M9 12h11M9 18h11" />
      <circle cx="4.5" cy="6" r="1" />
      <circle cx="4.5" cy="12" r="1" />
      <circle cx="4.5" cy="18" r="1" />
    </>
  ),
  download: <path d="M12 3.5v12m-5-5 5 5 5-5M4.5 20h15" />,
  check: <path d="m4.5 12.5 5 5 10-11" />,
  filter: <path d="M3.5 5h17l-6.5 7.5V19l-4 1.5v-8Z" />,
  close: <path d="M6 6l12 12M18 6 6 18" />,
  back: <path d="M19.5 12h-15m6-6.5L4 12l6.5 6.5" />,
  sync: <path d="M19.5 12a7.5 7.5 0 0 1-13.3 4.8M4.5 12a7.5 7.5 0 0 1 13.3-4.8M18 3.5v4h-4M6 20.5v-4h4" />,
  signout: <path d="M14 4.5h4.5a1.5 1.5 0 0 1 1.5 1.5v12a1.5 1.5 0 0 1-1.5 1.5H14M10 8l-4 4 4 4M6 12h10" />,
  user: (
    <>
      <circle cx="12" cy="8" r="4" />
      <path d="M4.5 20.5a7.5 7.5 0 0 1 15 0" />
    </>
  ),
  thumbUp: <path d={THUMB} />,
  thumbDown: <path d={THUMB} transform="rotate(180 12 12)" />,
  grip: (
    <>
      <circle cx="9" cy="6" r="1.6" />
      <circle cx="15" cy="6" r="1.6" />
      <circle cx="9" cy="12" r="1.6" />
      <circle cx="15" cy="12" r="1.6" />
      <circle cx="9" cy="18" r="1.6" />
      <circle cx="15" cy="18" r="1.6" />
    </>
  ),
  plus: <path d="M12 5v14M5 12h14" />,
  eye: (
    <>
      <path d="M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12Z" />
      <circle cx="12" cy="12" r="3" />
    </>
  ),
  eyeOff: (
    <>
      <path d="M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12Z" />
      <circle cx="12" cy="12" r="3" />
      <path d="M4 4l16 16" />
    </>
  ),
  alert: (
    <>
      <path d="M10.3 4.2 2.6 17.5A2 2 0 0 0 4.3 20.5h15.4a2 2 0 0 0 1.7-3L13.7 4.2a2 2 0 0 0-3.4 0Z" />
      <path d="M12 9.5v4.5M12 17.2v.1" />
    </>
  ),
};

/** Icons drawn as solid shapes rather than lines. */
const FILLED: ReadonlySet<IconName> = new Set<IconName>(["play", "grip"]);

function isIconName(name: string): name is IconName {
  return Object.hasOwn(DRAWINGS, name);
}

export interface IconProps {
  name: IconName;
  size?: number;
  className?: string;
}

/** An inline icon, hidden from assistive technology; a name outside the set draws nothing. */
export function Icon({ name, size = 22, className }: IconProps) {
  if (!isIconName(name)) return null;
  const filled = FILLED.has(name);
  return (
    <svg
      className={className}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      aria-hidden="true"
      focusable="false"
      fill={filled ? "currentColor" : "none"}
      stroke={filled ? "none" : "currentColor"}
      strokeWidth={filled ? undefined : 1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
    >
      {DRAWINGS[name]}
    </svg>
  );
}
