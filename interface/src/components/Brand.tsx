// The company's mark at the head of the full-page screens; the caption
// under it is the screen's heading.
export const LOGO_SRC = "/brand/kelvor-logo.svg";

export function Brand({ caption }: { caption: string }) {
  return (
    <>
      <img className="login__logo" src={LOGO_SRC} alt="Kelvor Studios" />
      <h1
        className="faint"
        style={{
          fontSize: 11,
          fontWeight: 400,
          lineHeight: 1.5,
          letterSpacing: "0.1em",
          textTransform: "uppercase",
          margin: "10px 0 22px",
        }}
      >
        {caption}
      </h1>
    </>
  );
}
