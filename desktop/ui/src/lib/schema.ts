// A small runtime schema for the server's answers: each answer's shape is
// written once, its TypeScript type is inferred from it, and the contract
// test checks the real server's answers against the same schema, so the
// names the pages read and the names the server sends cannot drift apart.

export interface Schema<T> {
  readonly kind: string;
  // problems lists where the value departs from the schema ("" when it holds).
  problems(value: unknown, at: string): string[];
  readonly optional?: boolean;
  readonly _type?: T;
}

export type Infer<S> = S extends Schema<infer T> ? T : never;

const typed = <T>(kind: string, ok: (v: unknown) => boolean): Schema<T> => ({
  kind,
  problems: (v, at) => (ok(v) ? [] : [`${at}: ${kind} expected, got ${v === null ? 'null' : Array.isArray(v) ? 'a list' : typeof v}`]),
});

export const string = () => typed<string>('text', (v) => typeof v === 'string');
export const number = () => typed<number>('number', (v) => typeof v === 'number' && Number.isFinite(v));
export const boolean = () => typed<boolean>('true or false', (v) => typeof v === 'boolean');
export const unknownValue = () => typed<unknown>('any value', () => true);

// optional: the key may be missing or null (the server leaves empty pointers out or null).
export function optional<T>(s: Schema<T>): Schema<T | undefined> {
  return { kind: s.kind, optional: true, problems: (v, at) => (v === undefined || v === null ? [] : s.problems(v, at)) };
}

export function array<T>(item: Schema<T>): Schema<T[]> {
  return {
    kind: `list of ${item.kind}`,
    problems: (v, at) => (Array.isArray(v) ? v.flatMap((x, i) => item.problems(x, `${at}[${i}]`)) : [`${at}: a list expected`]),
  };
}

type Shape = Record<string, Schema<unknown>>;
type Required<S extends Shape> = { [K in keyof S as S[K] extends { optional: true } ? never : undefined extends Infer<S[K]> ? never : K]: Infer<S[K]> };
type Optional<S extends Shape> = { [K in keyof S as undefined extends Infer<S[K]> ? K : never]?: Infer<S[K]> };
export type ObjectOf<S extends Shape> = Required<S> & Optional<S>;

// object: the named keys with their schemas; other keys the server adds are allowed.
export function object<S extends Shape>(shape: S): Schema<ObjectOf<S>> {
  return {
    kind: 'object',
    problems: (v, at) => {
      if (!v || typeof v !== 'object' || Array.isArray(v)) return [`${at}: an object expected`];
      const o = v as Record<string, unknown>;
      return Object.entries(shape).flatMap(([k, s]) => {
        if (!(k in o) && !s.optional) return [`${at}.${k}: missing`];
        return s.problems(o[k], `${at}.${k}`);
      });
    },
  };
}

// checkAnswer: the problems of one answer (an empty list when it holds).
export const checkAnswer = <T>(s: Schema<T>, value: unknown, route: string): string[] => s.problems(value, route);

// record: an object schema whose type also admits the other keys the server
// sends (as unknown), for answers that pages pass on whole to views that
// read further keys; the named keys are typed and checked as in object.
export function record<S extends Shape>(shape: S): Schema<ObjectOf<S> & { [key: string]: unknown }> {
  return object(shape) as Schema<ObjectOf<S> & { [key: string]: unknown }>;
}

// mapOf: an object used as a map from keys to values of one schema.
export function mapOf<T>(value: Schema<T>): Schema<Record<string, T>> {
  return {
    kind: `map of ${value.kind}`,
    problems: (v, at) =>
      !v || typeof v !== 'object' || Array.isArray(v) ? [`${at}: an object expected`] : Object.entries(v as Record<string, unknown>).flatMap(([k, x]) => value.problems(x, `${at}.${k}`)),
  };
}
