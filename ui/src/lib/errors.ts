/** The text of a rejected backend call: the bridge rejects with the backend's own text. */
export function errorText(error: unknown, fallback: string): string {
  if (typeof error === 'string' && error.trim() !== '') return error;
  if (error instanceof Error && error.message) return error.message;
  return fallback;
}
