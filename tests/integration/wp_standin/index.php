<?php
/**
 * A stand-in for WordPress under PHP's built-in web server: loads the cache drop-in as
 * wp-settings.php does, then "renders" a page, counting renders in the file "renders".
 */

define( 'ABSPATH', __DIR__ . '/' );
// Which site this server serves: tests that run side by side must not talk to each other's.
if ( '/whoami' === strtok( $_SERVER['REQUEST_URI'], '?' ) ) {
	echo ABSPATH;
	return;
}
define( 'WP_CONTENT_DIR', ABSPATH . 'wp-content' );
require ABSPATH . 'wp-config.php';
if ( defined( 'WP_CACHE' ) && WP_CACHE && file_exists( WP_CONTENT_DIR . '/advanced-cache.php' ) ) {
	include WP_CONTENT_DIR . '/advanced-cache.php';
}

$renders = (int) @file_get_contents( ABSPATH . 'renders' ) + 1;
file_put_contents( ABSPATH . 'renders', (string) $renders );
$path = strtok( $_SERVER['REQUEST_URI'], '?' );
switch ( $path ) {
	case '/missing':
		http_response_code( 404 );
		echo "<!DOCTYPE html>\n<html><body>Not found, render $renders</body></html>";
		break;
	case '/data.json':
		header( 'Content-Type: application/json' );
		echo json_encode( array( 'html' => '<html>', 'render' => $renders ) );
		break;
	case '/moved':
		header( 'Location: /', true, 302 );
		echo "<html><body>Moved, render $renders</body></html>";
		break;
	case '/private':
		header( 'Cache-Control: no-cache, must-revalidate, max-age=0, no-store, private' );
		echo "<!DOCTYPE html>\n<html><body>For one visitor, render $renders</body></html>";
		break;
	case '/fragment':
		echo "<p>A fragment without a document, render $renders</p>";
		break;
	default:
		echo "<!DOCTYPE html>\n<HTML><head><title>Stand-in</title></head><body>Page " . htmlspecialchars( $path ) . ", render $renders</body></HTML>";
}
