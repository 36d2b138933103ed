// Readable failures: every error the interface shows passes through errorText.

export class MurvoApiError extends Error {
  override name = 'MurvoApiError';
  constructor(
    message: string,
    readonly status: number,
    readonly code: string,
    readonly body?: unknown,
  ) {
    super(message);
  }
}

const STATUS_TEXT: Record<number, [string, string]> = {
  400: ["That request wasn't valid. Check what you entered and try again.", 'bad_request'],
  401: ['Your session expired. Sign in again.', 'unauthorized'],
  403: ["You don't have access to this.", 'forbidden'],
  404: ['This no longer exists. It may have been deleted.', 'not_found'],
  409: ['This changed in the meantime. Refresh and try again.', 'conflict'],
  413: ['That is too large to send.', 'too_large'],
  429: ['Too many requests right now. Wait a moment and try again.', 'rate_limited'],
  502: ["A service Fenwy depends on didn't respond. Try again shortly.", 'upstream_failed'],
  503: ['This is unavailable right now. Try again shortly.', 'unavailable'],
  504: ["A service Fenwy depends on didn't respond. Try again shortly.", 'upstream_failed'],
};

export function statusText(status: number): [string, string] {
  const known = STATUS_TEXT[status];
  if (known) return known;
  if (status >= 500 && status <= 599) return ['Something went wrong on our side. Try again.', 'internal'];
  return [`The request failed (${status}). Try again.`, 'request_failed'];
}

const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v !== '';

// apiErrorFrom builds the error of a failed reply from its status and body text.
export function apiErrorFrom(status: number, text: string): MurvoApiError {
  let body: unknown;
  if (text !== '') {
    try {
      body = JSON.parse(text);
    } catch {
      body = undefined;
    }
  }
  const obj = body && typeof body === 'object' && !Array.isArray(body) ? (body as Record<string, unknown>) : {};
  const [sentence, identifier] = statusText(status);
  const trimmed = text.trim();
  let message: string;
  if (nonEmpty(obj.error) && !/^[a-z_]+$/.test(obj.error)) message = obj.error;
  else if (nonEmpty(obj.message)) message = obj.message;
  else if (
    trimmed.length >= 1 &&
    trimmed.length <= 299 &&
    !trimmed.startsWith('<') &&
    !trimmed.startsWith('{') &&
    !/[\r\n]/.test(trimmed)
  )
    message = trimmed;
  else message = sentence;
  const code = nonEmpty(obj.code) ? obj.code : identifier;
  return new MurvoApiError(message, status, code, body);
}

export async function apiErrorFromResponse(res: Response): Promise<MurvoApiError> {
  let text = '';
  try {
    text = await res.text();
  } catch {
    text = '';
  }
  return apiErrorFrom(res.status, text);
}

export const UNREACHABLE = "Can't reach Fenwy. Make sure the app is running, then try again.";

export function isNetworkError(err: unknown): boolean {
  const msg = err instanceof Error ? err.message : typeof err === 'string' ? err : '';
  // "network error" is what a browser says of an answer cut short mid-body.
  return /failed to fetch|networkerror|network error|econnrefused|load failed|timeout/i.test(msg);
}

export function errorText(err: unknown, fallback: string): string {
  if (err instanceof MurvoApiError) return err.message;
  if (err instanceof Error) {
    if (isNetworkError(err)) return UNREACHABLE;
    return err.message || fallback;
  }
  if (typeof err === 'string' && err !== '') return isNetworkError(err) ? UNREACHABLE : err;
  return fallback;
}

export function hasStatus(err: unknown, status: number): boolean {
  return err instanceof MurvoApiError && err.status === status;
}

// madeTaskOf: the task a failed create still made (the server names it when
// only the planning after the insert failed), else null.
export function madeTaskOf(err: unknown): string | null {
  const body = err instanceof MurvoApiError ? err.body : undefined;
  const id = body && typeof body === 'object' ? (body as { task_id?: unknown }).task_id : undefined;
  return typeof id === 'string' && id !== '' ? id : null;
}
