/** The exact text of an emitted file, shared by the writer and the staleness test. */
export function serializeSchemaFile(content: unknown): string {
  return `${JSON.stringify(content, null, 2)}\n`;
}
