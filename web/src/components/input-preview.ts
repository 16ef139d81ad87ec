// Audit inputs are the calls as the agents made them, a whole file's
// content included: a table cell shows their beginning only, since laying
// out megabytes of text stalls the page and stretches each row over
// thousands of lines.
export const INPUT_PREVIEW_CHARS = 1000;

export function inputPreview(text: string): string {
  if (text.length <= INPUT_PREVIEW_CHARS) return text;
  let cut = text.slice(0, INPUT_PREVIEW_CHARS);
  // Never end on the first half of a surrogate pair.
  const last = cut.charCodeAt(cut.length - 1);
  if (last >= 0xd800 && last <= 0xdbff) cut = cut.slice(0, -1);
  return `${cut}…`;
}

// The cell's tooltip: how long the whole input is, when it was cut.
export function inputLength(text: string): string | undefined {
  return text.length > INPUT_PREVIEW_CHARS ? `${text.length.toLocaleString()} characters` : undefined;
}
