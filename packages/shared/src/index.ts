// @kelvor/shared: the catalogue model the interface and the catalogue server agree on.

import { version } from "../../../package.json";

/** The application's version: written once, in the repository's package.json. */
export const APP_VERSION: string = version;

export * from "./vocabularies";
export * from "./records";
export * from "./format";
export * from "./roles";
export * from "./password";
export * from "./email";
export * from "./sync";
export * from "./requests";
export * from "./text";
