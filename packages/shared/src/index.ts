// @kelvor/shared: the catalogue model the interface and the catalogue server agree on.

export const APP_VERSION = "0.1.15";

export * from "./vocabularies";
export * from "./records";
export * from "./format";
export * from "./roles";
export * from "./password";
export * from "./email";
export * from "./sync";
export * from "./requests";
export * from "./text";
